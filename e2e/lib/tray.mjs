// The program's tray icon and menu as the desktop's status-notifier host sees them: the
// StatusNotifierItem and its dbusmenu on the session bus.
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';
import { inflateSync } from 'node:zlib';

const run = promisify(execFile);
const kItemPath = '/org/ayatana/NotificationItem/io_brivane_tarnell_tarnell';
const kMenuPath = `${kItemPath}/Menu`;

async function gdbus(env, ...args) {
  const { stdout } = await run('gdbus', ['call', '--session', ...args], { env });
  return stdout;
}

/** The session bus names, as gdbus prints them. */
export async function busNames(program) {
  return gdbus(program.env, '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method',
    'org.freedesktop.DBus.ListNames');
}

/** Waits for the bus name that serves the tray's menu; answers the menu's layout and click. */
export async function trayMenu(program) {
  let owner;
  for (let attempt = 0; attempt < 100 && owner === undefined; ++attempt) {
    for (const name of (await busNames(program)).match(/:1\.\d+/g) ?? []) {
      try {
        // Asking for the layout itself: other services (the accessibility bus's) answer an
        // introspection of any path.
        await gdbus(program.env, '--dest', name, '--object-path', kMenuPath, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '0', '[]');
        owner = name;
        break;
      } catch {
        // not this one
      }
    }
    if (owner === undefined) await delay(100);
  }
  if (owner === undefined) throw new Error('no tray menu on the session bus');
  const call = (...args) => gdbus(program.env, '--dest', owner, '--object-path', kMenuPath, '--method', ...args);
  return {
    owner,
    /** The whole menu as gdbus prints it. */
    layout: () => call('com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]'),
    /** The numeric id of the item with this label, or undefined. */
    async itemId(label) {
      const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      return (await this.layout()).match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${escaped}'>`))?.[1];
    },
    click: (id) => call('com.canonical.dbusmenu.Event', String(id), 'clicked', '<0>', '0'),
    /**
     * The picture the item publishes: its icon name, which names a PNG file, and that file's
     * bytes, read at once (the program removes a picture once it has set the next).
     */
    async icon() {
      const answer = await gdbus(program.env, '--dest', owner, '--object-path', kItemPath, '--method',
        'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'IconName');
      const name = answer.match(/<'([^']*)'>/)?.[1];
      if (!name) throw new Error(`the tray item has no icon name: ${answer}`);
      return { name, png: await readFile(name) };
    },
  };
}

/** The pixels of an 8-bit RGBA PNG without interlacing, as the program writes its tray pictures. */
export function decodePng(png) {
  let width;
  let height;
  const data = [];
  for (let offset = 8; offset < png.length;) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      if (body[8] !== 8 || body[9] !== 6 || body[12] !== 0) throw new Error('not an 8-bit RGBA PNG without interlacing');
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 4;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; ++x) {
      const left = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const corner = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      const guess = [
        () => 0,
        () => left,
        () => up,
        () => (left + up) >> 1,
        () => {
          const p = left + up - corner;
          const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
          return a <= b && a <= c ? left : b <= c ? up : corner;
        },
      ][filter]();
      pixels[y * stride + x] = (raw[y * (stride + 1) + 1 + x] + guess) & 0xff;
    }
  }
  return { width, height, pixels };
}
