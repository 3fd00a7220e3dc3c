// Files dragged from another program's window onto the program's, with the real pointer: a small
// GTK drag source (drag_source.py) and xdotool pressing, moving and releasing the mouse button.
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);
const SCRIPT = path.join(path.dirname(new URL(import.meta.url).pathname), 'drag_source.py');

async function xdotool(env, ...args) {
  const { stdout } = await run('xdotool', args, { env, timeout: 20000 });
  return stdout;
}

async function geometry(env, id) {
  const shape = Object.fromEntries(
    (await xdotool(env, 'getwindowgeometry', '--shell', id)).trim().split('\n').map((line) => line.split('=')),
  );
  const [x, y, width, height] = ['X', 'Y', 'WIDTH', 'HEIGHT'].map((key) => Number(shape[key]));
  return { id, x, y, width, height, center: { x: Math.round(x + width / 2), y: Math.round(y + height / 2) } };
}

/**
 * The window with exactly this title: its id and its place on the screen. GTK names a program's
 * untitled helper windows (a drag's, off screen) after the program, so the largest one is meant.
 */
export async function findWindow(env, title) {
  const ids = (await xdotool(env, 'search', '--sync', '--onlyvisible', '--name', `^${title}$`)).trim().split('\n');
  const windows = await Promise.all(ids.map((id) => geometry(env, id)));
  return windows.reduce((best, window) => (window.width * window.height > best.width * best.height ? window : best));
}

/** Gives the window the focus back (the drag source takes it when pressed on). */
export async function focusWindow(env, window) {
  await xdotool(env, 'windowactivate', '--sync', window.id);
}

/** Opens the drag source with `files` in the screen's bottom right corner, away from the program. */
export async function startDragSource(env, files) {
  const child = spawn('/usr/bin/python3', [SCRIPT, ...files], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  child.stdout.setEncoding('utf8');
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  const until = Date.now() + 15000;
  while (!output.includes('ready')) {
    if (child.exitCode !== null || Date.now() > until) throw new Error('the drag source did not show');
    await delay(50);
  }
  let source = await findWindow(env, 'tarnell-drag-source');
  const screen = (await xdotool(env, 'getdisplaygeometry')).trim().split(' ').map(Number);
  await xdotool(env, 'windowmove', '--sync', source.id, screen[0] - source.width - 20, screen[1] - source.height - 40);
  source = await findWindow(env, 'tarnell-drag-source');

  const moveTo = async (from, to) => {
    // Small steps with pauses: GTK starts a drag once the pointer has moved past its threshold
    // with the button held, and the target hears each position in turn.
    const steps = 12;
    for (let step = 1; step <= steps; ++step) {
      const x = Math.round(from.x + ((to.x - from.x) * step) / steps);
      const y = Math.round(from.y + ((to.y - from.y) * step) / steps);
      await xdotool(env, 'mousemove', String(x), String(y));
      await delay(40);
    }
  };

  return {
    /** Presses on the source, moves onto `point` and holds there; answers what to do next. */
    async dragTo(point) {
      output = '';
      await xdotool(env, 'mousemove', String(source.center.x), String(source.center.y));
      await delay(100);
      await xdotool(env, 'mousedown', '1');
      await moveTo(source.center, point);
      let at = point;
      const release = async () => {
        await xdotool(env, 'mouseup', '1');
        const ended = Date.now() + 15000;
        while (!output.includes('drag-end')) {
          if (Date.now() > ended) throw new Error('the drag never ended');
          await delay(50);
        }
      };
      return {
        /** Moves on, still holding the files. */
        async moveTo(next) {
          await moveTo(at, next);
          at = next;
        },
        /** Lets go where the pointer is. */
        drop: release,
        /** Takes the files back to the source and lets go there. */
        async cancel() {
          await moveTo(at, source.center);
          await release();
        },
      };
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
}
