// The shipped program itself, which no test can drive: its window appears with the page drawn in
// the theme's colours, and the tray's Quit ends it.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { after, test } from 'node:test';
import { promisify } from 'node:util';

import { startSessionBus } from '../lib/harness.mjs';
import { trayMenu } from '../lib/tray.mjs';

const run = promisify(execFile);
const children = [];
let home;

after(async () => {
  for (const child of children.reverse()) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

async function eventually(what, check, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > until) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
    await delay(200);
  }
}

/** The most common colour of a window's picture and how many colours it has (xwd, 32 bits a pixel). */
async function windowColours(id) {
  const { stdout } = await run('xwd', ['-id', id, '-silent'], { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
  const field = (index) => stdout.readUInt32BE(index * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, colours] = [0, 4, 5, 7, 11, 12, 19].map(field);
  assert.equal(bitsPerPixel, 32, 'the display has 32 bits a pixel');
  const start = headerSize + colours * 12;
  const counts = new Map();
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const at = start + y * bytesPerLine + x * 4;
      const pixel = (byteOrder === 0 ? stdout.readUInt32LE(at) : stdout.readUInt32BE(at)) & 0xffffff;
      counts.set(pixel, (counts.get(pixel) ?? 0) + 1);
    }
  }
  const [common] = [...counts.entries()].sort((a, b) => b[1] - a[1]);
  return { distinct: counts.size, common: common[0].toString(16).padStart(6, '0') };
}

test('the shipped program shows its styled page and ends from the tray', async () => {
  const binary = process.env.TARNELL_SHIPPED;
  assert.ok(binary, 'TARNELL_SHIPPED must name the shipped program');
  home = mkdtempSync(path.join(os.tmpdir(), 'tarnell-shipped-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
  };
  env.DBUS_SESSION_BUS_ADDRESS = await startSessionBus(children);
  children.push(spawn('openbox', [], { env, stdio: 'ignore' }));
  const program = spawn(binary, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(program);
  const exited = new Promise((resolve) => program.once('exit', (code, signal) => resolve({ code, signal })));

  const id = await eventually('the window', async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Tarnell$'], { env });
    return stdout.trim().split('\n')[0];
  });
  // Drawn and styled: many colours (text, the pin picture), and the theme's background rather than
  // the white of a page without its stylesheets.
  const colours = await eventually('a drawn page', async () => {
    const seen = await windowColours(id);
    return seen.distinct > 20 && seen.common !== 'ffffff' ? seen : undefined;
  });
  assert.ok(colours.distinct > 20);

  const menu = await trayMenu({ env });
  const quit = await eventually('the tray menu', async () => menu.itemId('Quit'));
  // The program may end before it answers the click; the exit below is what counts.
  await menu.click(quit).catch((error) => assert.match(String(error), /NoReply|disconnected/));
  const ended = await Promise.race([exited, delay(20000).then(() => 'still running')]);
  assert.deepEqual(ended, { code: 0, signal: null });
});
