// A battery recording of a simulated wireless Corvane in the real program: the page hears its live
// samples, lists and opens the session, and the exported JSON imports back. The bridge is driven
// directly so the recording's own commands are what is checked; the file dialogs are the real ones.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

const run = promisify(execFile);

let program;
let sim;

before(async () => {
  ({ program, sim } = await startSimulatedProgram());
  await recordEvents(program.driver, ['device-event', 'connection-event', 'battery-sample', 'battery-recorder']);
});

after(async () => {
  sim?.close();
  await program?.stop();
});

/** Calls a command through the page's bridge; a failure comes back as { error }. */
async function invoke(command, args = {}) {
  return program.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke(arguments[0], arguments[1]).then((value) => done({ value }), (error) => done({ error: String(error) }));
  `, command, args);
}

/** Starts a command whose answer waits for a file dialog; `answered()` resolves with it. */
async function invokeLater(command, args) {
  await program.driver.executeScript(`
    window.__later = null;
    window.__TARNELL__.invoke(arguments[0], arguments[1])
      .then((value) => { window.__later = { value }; }, (error) => { window.__later = { error: String(error) }; });
  `, command, args);
  return async () => {
    await program.driver.wait(async () => (await program.driver.executeScript('return window.__later;')) !== null, 15000);
    return program.driver.executeScript('return window.__later;');
  };
}

/** Answers the file dialog of that title with a path, typed as a user would. */
async function chooseInDialog(title, file, { open }) {
  const { env } = program;
  const { stdout } = await run('xdotool', ['search', '--sync', '--name', `^${title}$`], { env, timeout: 20000 });
  const dialog = stdout.trim().split('\n')[0];
  await run('xdotool', ['windowactivate', '--sync', dialog], { env });
  // NOTE: a fresh dialog takes keys only once it has drawn itself, and completes a typed path
  // a moment after the last key; a pause before each step keeps the keys from running ahead.
  await delay(500);
  // The save dialog's name field has the focus; the open dialog takes a location after Ctrl+L.
  await run('xdotool', ['key', '--clearmodifiers', open ? 'ctrl+l' : 'ctrl+a'], { env });
  await delay(200);
  await run('xdotool', ['type', '--delay', '10', file], { env });
  await delay(500);
  await run('xdotool', ['key', '--clearmodifiers', 'Return'], { env });
}

test('a recording of a wireless Corvane reaches the page and its export imports back', async () => {
  const { driver } = program;
  await sim.run('plug 1978 E2E-W');
  const arrived = await waitForEvent(driver, 'device-event', (event) => event.Connected?.serial === 'E2E-W');
  const connected = await invoke('connect_device', { id: arrived.Connected.id });
  assert.equal(connected.value?.error, null, JSON.stringify(connected));
  await waitForEvent(driver, 'connection-event', (event) => event.Handshake !== undefined);

  const started = await invoke('battery_start');
  assert.equal(started.value.recording, true, JSON.stringify(started));
  const id = started.value.session.id;
  assert.equal(started.value.session.deviceName, 'Wireless Corvane');
  await waitForEvent(driver, 'battery-recorder', (status) => status.recording === true);

  // Live samples arrive about once a second with both halves' charge.
  await waitForEvent(driver, 'battery-sample', () => true, 15000);
  const second = await waitForEvent(driver, 'battery-sample', (event) => event.sample.t > 0 && event.session_id === id, 15000);
  assert.equal(typeof second.sample.left.soc, 'number');
  await driver.wait(async () => (await driver.executeScript("return window.__events['battery-sample'].length;")) >= 2, 15000);
  const live = await invoke('battery_live');
  assert.equal(live.value.status.recording, true);
  assert.ok(live.value.samples.length >= 2, JSON.stringify(live.value));

  // The live page shows the recording and counts its samples.
  await (await driver.wait(until.elementLocated(By.xpath("//a[normalize-space()='Settings']")), 15000)).click();
  await (await driver.wait(until.elementLocated(By.xpath("//a[normalize-space()='Battery telemetry']")), 15000)).click();
  const state = await driver.wait(until.elementLocated(By.css('.battery-state')), 15000);
  await driver.wait(until.elementTextIs(state, 'Recording'), 15000);
  const shown = By.xpath("//div[@class='battery-tile'][dt='Samples']//span[@class='battery-tile-value']");
  await driver.wait(async () => Number(await (await driver.findElement(shown)).getText()) >= 2, 15000);

  const stopped = await invoke('battery_stop');
  assert.equal(stopped.value.recording, false);
  assert.equal(stopped.value.error, null);
  const listed = await invoke('battery_sessions');
  assert.equal(listed.value.length, 1);
  assert.equal(listed.value[0].session.id, id);
  const count = listed.value[0].session.sampleCount;
  assert.ok(count >= 2);
  assert.equal(listed.value[0].stats.left.sample_count, count);
  const opened = await invoke('battery_session', { id });
  assert.equal(opened.value.samples.length, count);

  const exported = path.join(program.home, 'exported-session.json');
  const exporting = await invokeLater('battery_export', { id, csv: false });
  await chooseInDialog('Export session', exported, { open: false });
  assert.deepEqual(await exporting(), { value: true });
  const document = JSON.parse(readFileSync(exported, 'utf8'));
  assert.equal(document.format, 'corvane-telemetry-session');
  assert.equal(document.samples.length, count);

  const importing = await invokeLater('battery_import', {});
  await chooseInDialog('Import session', exported, { open: true });
  const imported = await importing();
  assert.equal(imported.error, undefined, JSON.stringify(imported));
  assert.equal(imported.value.id, `${id}-2`);
  assert.equal(imported.value.sampleCount, count);
  const reopened = await invoke('battery_session', { id: imported.value.id });
  assert.deepEqual(reopened.value.samples, opened.value.samples);
  assert.equal((await invoke('battery_sessions')).value.length, 2);
});
