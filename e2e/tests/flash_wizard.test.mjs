// A keyboard in its HalfKay bootloader flashed from the wizard: the firmware file is chosen in the
// program's own file dialog (answered by the desktop portal's file chooser), then the page's own
// buttons start the write and show its end.
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { findWindow } from '../lib/drag.mjs';
import { PORTAL_ENV, startFileChooser } from '../lib/file_chooser.mjs';
import { intelHex } from '../lib/firmware.mjs';
import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

const TIMEOUT = 30000;
let program;
let sim;
let chooser;

before(async () => {
  ({ program, sim } = await startSimulatedProgram(PORTAL_ENV));
  chooser = await startFileChooser(program);
  await recordEvents(program.driver, ['flash-state']);
});

after(async () => {
  chooser?.stop();
  sim?.close();
  await program?.stop();
});

const byText = (text) => By.xpath(`//*[self::button or self::a][normalize-space()='${text}']`);
const heading = (text) => By.xpath(`//main//h1[normalize-space()="${text}"]`);

test('the file dialog asks for firmware over the window, and Cancel leaves the page as it was', async () => {
  const { driver } = program;
  await sim.run('plug 16c0:0478');
  await (await driver.wait(until.elementLocated(byText('Flash')), TIMEOUT)).click();
  await driver.wait(until.elementLocated(heading('Your Dunmere QV is in reset mode')), TIMEOUT);

  await driver.findElement(byText('Choose a file')).click();
  const cancelled = await chooser.next();
  assert.equal(await driver.findElement(byText('Choose a file')).isEnabled(), false, 'the page waits for the dialog');
  const window = await findWindow(program.env, 'Tarnell');
  assert.equal(cancelled.parent_window, `x11:${Number(window.id).toString(16)}`);
  assert.equal(cancelled.title, 'Select firmware file');
  assert.equal(cancelled.options.modal, true);
  assert.equal(cancelled.options.multiple, false);
  assert.equal(cancelled.options.directory, false);
  assert.deepEqual(cancelled.options.filters, [['Firmware file (*.hex)', [[0, '*.hex']]]]);
  cancelled.cancel();
  await driver.wait(async () => (await driver.findElement(byText('Choose a file')).isEnabled()), TIMEOUT);
  await driver.findElement(heading('Your Dunmere QV is in reset mode'));
  assert.deepEqual(await driver.findElements(By.css('[role="alert"]')), []);
});

test('a HalfKay bootloader is flashed with a file chosen in the file dialog', async () => {
  const { driver } = program;
  const file = path.join(mkdtempSync(path.join(os.tmpdir(), 'tarnell-hex-')), 'dunmere.hex');
  writeFileSync(file, intelHex(1024));

  await driver.findElement(byText('Choose a file')).click();
  (await chooser.next()).choose(file);
  await driver.wait(until.elementLocated(heading('Flash this file')), TIMEOUT);
  await driver.findElement(By.xpath("//strong[normalize-space()='dunmere.hex']"));

  await driver.findElement(byText('Flash now')).click();
  await waitForEvent(driver, 'flash-state', (snapshot) => typeof snapshot.state === 'object' && 'Flashing' in snapshot.state, TIMEOUT);
  await driver.wait(until.elementLocated(heading('Flash complete')), TIMEOUT);
  await driver.findElement(By.xpath("//*[normalize-space()='Your keyboard was successfully flashed and rebooted.']"));

  await driver.findElement(byText('Close')).click();
  await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/', TIMEOUT);
});
