// A keyboard in its HalfKay bootloader flashed from the wizard: the firmware file is prepared as the
// file dialog would hand it over, then the page's own buttons start the write and show its end.
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { intelHex } from '../lib/firmware.mjs';
import { invoke } from '../lib/harness.mjs';
import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

const TIMEOUT = 30000;
let program;
let sim;

before(async () => {
  ({ program, sim } = await startSimulatedProgram());
  await recordEvents(program.driver, ['flash-state']);
});

after(async () => {
  sim?.close();
  await program?.stop();
});

const byText = (text) => By.xpath(`//*[self::button or self::a][normalize-space()='${text}']`);
const heading = (text) => By.xpath(`//main//h1[normalize-space()="${text}"]`);

test('a HalfKay bootloader is flashed with a file from the wizard', async () => {
  const { driver } = program;
  const file = path.join(mkdtempSync(path.join(os.tmpdir(), 'tarnell-hex-')), 'dunmere.hex');
  writeFileSync(file, intelHex(1024));

  await sim.run('plug 16c0:0478');
  await (await driver.wait(until.elementLocated(byText('Flash')), TIMEOUT)).click();
  await driver.wait(until.elementLocated(heading('Your Dunmere QV is in reset mode')), TIMEOUT);

  // The file dialog's answer, handed to the same command the page calls with it.
  const prepared = await invoke(driver, 'flash_prepare_file', { path: file });
  assert.equal(prepared.error, undefined);
  assert.deepEqual(prepared.value.source, { File: { name: 'dunmere.hex' } });
  await driver.wait(until.elementLocated(heading('Flash this file')), TIMEOUT);
  await driver.findElement(By.xpath("//strong[normalize-space()='dunmere.hex']"));

  await driver.findElement(byText('Flash now')).click();
  await waitForEvent(driver, 'flash-state', (snapshot) => typeof snapshot.state === 'object' && 'Flashing' in snapshot.state, TIMEOUT);
  await driver.wait(until.elementLocated(heading('Flash complete')), TIMEOUT);
  await driver.findElement(By.xpath("//*[normalize-space()='Your keyboard was successfully flashed and rebooted.']"));

  await driver.findElement(byText('Close')).click();
  await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/', TIMEOUT);
});
