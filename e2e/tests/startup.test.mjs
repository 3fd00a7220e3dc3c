// The program starts, shows its embedded page and serves the bridge.
import assert from 'node:assert/strict';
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

test('the window shows the embedded page from the program', async () => {
  const { driver } = program;
  const heading = await driver.wait(until.elementLocated(By.css('h1')), 15000);
  assert.equal(await heading.getText(), 'Tarnell');
  assert.equal(await driver.getTitle(), 'Tarnell');
  assert.equal(await driver.getCurrentUrl(), 'app://localhost/index.html');
});

test('the page calls get_settings and hears the start-up log entry', async () => {
  const result = await program.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const shell = window.__TARNELL__;
    let started = null;
    let settings = null;
    const finish = () => { if (started && settings) done({ started, settings }); };
    shell.listen('log-entry', (event) => {
      if (event.event === 'log-entry' && / started$/.test(event.payload.message)) {
        started = event.payload;
        finish();
      }
    })
      .then(() => shell.invoke('get_settings'))
      .then((value) => { settings = value; finish(); })
      .catch((error) => done({ error: String(error) }));
  `);
  assert.equal(result.error, undefined);
  assert.equal(result.started.message, 'Tarnell 2.1.1 started');
  assert.equal(result.started.level, 'Info');
  assert.equal(result.started.target, 'tarnell::app');
  assert.equal(result.settings.start_minimized, false);
  assert.deepEqual(result.settings.smart_layers, { enabled: false, links: [] });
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

  await driver.executeScript('window.location.href = "https://example.com/";');
  await driver.sleep(500);
  assert.equal(await driver.getCurrentUrl(), 'app://localhost/index.html');
  const stillThere = await driver.executeScript('return typeof window.__TARNELL__.invoke;');
  assert.equal(stillThere, 'function');
});
