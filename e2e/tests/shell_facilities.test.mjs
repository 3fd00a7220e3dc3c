// The desktop facilities of the real program: a second start handing over its flash link, the
// clipboard, and the tray menu on the session bus.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { programPath, startProgram } from '../lib/harness.mjs';
import { busNames, trayMenu } from '../lib/tray.mjs';

const run = promisify(execFile);
const kLink = 'tarnell://flash?geometry=wireless-corvane&layout=Qv3_x&revision=r-9';

let program;

before(async () => {
  program = await startProgram();
  await program.driver.wait(until.elementLocated(By.css('.logs-button')), 15000);
});

after(async () => {
  await program?.stop();
});

test('a second start hands its flash link to the running program and ends', async () => {
  const { driver } = program;
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__flashLinks = 0;
    window.__TARNELL__.listen('flash-link', () => { window.__flashLinks += 1; }).then(() => done());
  `);
  const registered = path.join(program.home, 'data', 'applications', 'io.brivane.tarnell.desktop');
  assert.ok(existsSync(registered));
  assert.match(readFileSync(registered, 'utf8'), /^MimeType=x-scheme-handler\/tarnell;$/m);

  const second = spawn(programPath(), [kLink], { env: program.env, stdio: 'ignore' });
  const code = await Promise.race([
    new Promise((resolve) => second.once('exit', (exitCode) => resolve(exitCode))),
    delay(30000).then(() => 'still running'),
  ]);
  assert.equal(code, 0, 'the second process ends once it has handed over');

  await driver.wait(async () => (await driver.executeScript('return window.__flashLinks;')) === 1, 15000);
  // The page takes the link once; with no keyboard that matches it, it says so.
  const notice = await driver.wait(until.elementLocated(By.css('.link-notice p')), 15000);
  assert.equal(await notice.getText(), "There's no keyboard that matches this layout. Connect it first.");
  const again = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke('take_flash_link').then(done);
  `);
  assert.equal(again, null);
});

test('copy_logs puts the export text on the real clipboard', async () => {
  const result = await program.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke('copy_logs', { exportedAt: 'at noon', startedAt: 'at dawn' })
      .then((value) => done({ value }), (error) => done({ error: String(error) }));
  `);
  assert.deepEqual(result, { value: null });
  const reader = `import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk
text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
print(text or '', end='')`;
  const { stdout } = await run('/usr/bin/python3', ['-c', reader], { env: program.env });
  assert.ok(stdout.startsWith('Tarnell 2.1.1 \u00b7 Linux \u00b7 at noon\nStarted at dawn\n\n'), stdout.slice(0, 200));
  assert.match(stdout, /INFO  tarnell::app: Tarnell 2\.1\.1 started\n/);
});

test('a cancelled save dialog answers false and writes nothing', async () => {
  const { driver } = program;
  await driver.executeScript(`
    window.__saved = undefined;
    window.__TARNELL__.invoke('save_logs', { fileName: 'tarnell-logs.txt', exportedAt: 'now', startedAt: 'then' })
      .then((value) => { window.__saved = value; }, (error) => { window.__saved = String(error); });
  `);
  const { stdout } = await run('xdotool', ['search', '--sync', '--name', '^Save logs$'], { env: program.env, timeout: 20000 });
  const dialog = stdout.trim().split('\n')[0];
  await run('xdotool', ['windowactivate', '--sync', dialog, 'key', '--clearmodifiers', 'Escape'], { env: program.env });
  await driver.wait(async () => (await driver.executeScript('return window.__saved;')) !== undefined, 15000);
  assert.equal(await driver.executeScript('return window.__saved;'), false);
  const { stdout: found } = await run('find', [program.home, '-name', 'tarnell-logs.txt']);
  assert.equal(found, '');
});

test('the tray menu on the session bus ends the program with Quit', async () => {
  const menu = await trayMenu(program);
  const layout = await menu.layout();
  assert.match(layout, /'label': <'No keyboards'>/);
  assert.match(layout, /'label': <'Open Tarnell'>/);
  const quit = await menu.itemId('Quit');
  assert.ok(quit, layout);

  await menu.click(quit);
  let gone = false;
  for (let attempt = 0; attempt < 100 && !gone; ++attempt) {
    gone = !(await busNames(program)).includes(`'${menu.owner}'`);
    if (!gone) await delay(100);
  }
  assert.ok(gone, 'the program left the session bus');
});
