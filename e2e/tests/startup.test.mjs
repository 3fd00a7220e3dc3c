// The program starts, shows its embedded page and serves the bridge.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { startProgram } from '../lib/harness.mjs';

let program;

before(async () => {
  program = await startProgram();
});

after(async () => {
  await program?.stop();
});

test('the window shows the embedded interface from the program', async () => {
  const { driver } = program;
  await driver.wait(until.elementLocated(By.css('.logs-button')), 15000);
  assert.equal(await driver.getTitle(), 'Tarnell');
  assert.match(await driver.getCurrentUrl(), /^app:\/\/localhost\//);
});

test('the page calls get_settings through the bridge', async () => {
  const result = await program.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke('get_settings').then((settings) => done({ settings }), (error) => done({ error: String(error) }));
  `);
  assert.equal(result.error, undefined);
  assert.equal(result.settings.start_minimized, false);
  assert.deepEqual(result.settings.smart_layers, { enabled: false, links: [] });
});

test('the page hears the start-up log entry, sent before it was listening', async () => {
  const { driver } = program;
  await driver.findElement(By.css('.logs-button')).click();
  const entry = await driver.wait(
    until.elementLocated(By.xpath("//*[starts-with(@id, 'log-entry-')][contains(., 'Tarnell 2.1.1 started')]")),
    15000,
  );
  // Shown once the sheet has slid open: WebDriver reads no text from what is not yet displayed.
  await driver.wait(until.elementTextMatches(entry, /Tarnell 2\.1\.1 started/), 15000);
});

test('calls answer in order with values and error texts', async () => {
  const result = await program.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const shell = window.__TARNELL__;
    const outcome = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ error }));
    Promise.all([
      outcome(shell.invoke('set_theme', { theme: 'dark', extra: 1 })),
      outcome(shell.invoke('set_theme', { theme: 'blue' })),
      outcome(shell.invoke('Get_settings')),
      outcome(shell.invoke('set_tray')),
    ]).then(done);
  `);
  assert.equal(result[0].ok.theme, 'dark');
  assert.match(result[1].error, /^invalid args `theme` for command `set_theme`: /);
  assert.equal(result[2].error, 'Command Get_settings not found');
  assert.equal(result[3].error, 'invalid args `enabled` for command `set_tray`: command set_tray missing required key enabled');
});

test('the window keeps to the embedded page and its own scripts', async () => {
  const { driver } = program;
  const blocked = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(inline);
    setTimeout(() => done(window.__inlineRan === true), 100);
  `);
  assert.equal(blocked, false, 'the content security policy refuses inline scripts');

  const before = await driver.getCurrentUrl();
  await driver.executeScript('window.location.href = "https://example.com/";');
  await driver.sleep(500);
  assert.equal(await driver.getCurrentUrl(), before);
  const stillThere = await driver.executeScript('return typeof window.__TARNELL__.invoke;');
  assert.equal(stillThere, 'function');
});

test('local pictures load through the asset scheme only inside its scope', async () => {
  const { driver, home } = program;
  // A cached application icon: inside the scope ($LOCALDATA/tarnell/app-icons).
  const icons = path.join(home, 'cache', 'tarnell', 'app-icons');
  mkdirSync(icons, { recursive: true });
  const png = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR4nGP4z8DwHwyBNANRDAA+oQf5Qyf2qQAAAABJRU5ErkJggg==',
    'base64',
  );
  writeFileSync(path.join(icons, 'an app.png'), png);
  // The same bytes outside the scope.
  writeFileSync(path.join(home, 'secret.png'), png);
  const loads = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const [inside, outside, escape] = [arguments[0], arguments[1], arguments[2]];
    const load = (file) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(0);
      img.src = window.__TARNELL__.convertFileSrc(file);
    });
    Promise.all([load(inside), load(outside), load(escape)]).then(done);
  `, path.join(icons, 'an app.png'), path.join(home, 'secret.png'), `${icons}/../../../secret.png`);
  assert.deepEqual(loads, [2, 0, 0]);
});
