// The desktop portal's file chooser, stood in for on the program's session bus: the program's
// native dialog (GTK_USE_PORTAL=1) asks it, and the test answers as a person picking a file would.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { pathToFileURL } from 'node:url';

const SCRIPT = path.join(path.dirname(new URL(import.meta.url).pathname), 'file_chooser_portal.py');

/** What the program's environment needs for its native dialog to go through the portal. */
export const PORTAL_ENV = { GTK_USE_PORTAL: '1' };

/** Starts the stand-in on the program's bus; `next()` awaits the next dialog, then `choose`/`cancel`. */
export async function startFileChooser(program, timeoutMs = 15000) {
  const child = spawn('/usr/bin/python3', [SCRIPT], { env: program.env, stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.setEncoding('utf8');
  const lines = [];
  const readers = [];
  let buffered = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let newline;
    while ((newline = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      const reader = readers.shift();
      if (reader) reader(line);
      else lines.push(line);
    }
  });
  const nextLine = (what) => {
    if (lines.length > 0) return Promise.resolve(lines.shift());
    return Promise.race([
      new Promise((resolve) => readers.push(resolve)),
      delay(timeoutMs, undefined, { ref: false }).then(() => {
        throw new Error(`the file chooser portal saw no ${what}`);
      }),
    ]);
  };
  if ((await nextLine('start')) !== 'ready') throw new Error('the file chooser portal did not start');
  return {
    /** The next dialog the program opens: its parent window, title and options as the portal got them. */
    async next() {
      const request = JSON.parse(await nextLine('dialog'));
      return {
        ...request,
        choose: (file) => child.stdin.write(`${pathToFileURL(file).href}\n`),
        cancel: () => child.stdin.write('cancel\n'),
      };
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
}
