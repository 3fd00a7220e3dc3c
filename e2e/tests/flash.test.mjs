// A firmware file flashed through the bridge: the page prepares it, holds the keyboard and starts
// the flash; the keyboard restarts into its bootloader on the same port, the flash runs to its end,
// and the keyboard connects again once it is back. Then a HalfKay bootloader that refuses access
// is flashed from the wizard: the page shows its permission help, and once access is granted its
// "Try again" writes the firmware.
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
let keyboard;

before(async () => {
  ({ program, sim } = await startSimulatedProgram());
  await recordEvents(program.driver, ['device-event', 'connection-event', 'flash-state', 'flash-progress']);
});

after(async () => {
  sim?.close();
  await program?.stop();
});

/** 3000 bytes of image behind a DFU suffix for the Corvane's STM32 bootloader (3297:0791). */
function corvaneFirmware() {
  const image = Buffer.alloc(3000, 0x5a);
  const suffix = Buffer.from([0xff, 0xff, 0x91, 0x07, 0x97, 0x32, 0x1a, 0x01, 0x55, 0x46, 0x44, 16, 0, 0, 0, 0]);
  const file = path.join(mkdtempSync(path.join(os.tmpdir(), 'tarnell-flash-')), 'corvane.dfu');
  writeFileSync(file, Buffer.concat([image, suffix]));
  return file;
}

test('a firmware file reaches the keyboard through its bootloader and the keyboard connects again', async () => {
  const { driver } = program;
  const pinned = await invoke(driver, 'set_pinned', { pinned: { pid: 0x1977, layout_id: 'e2eflash' } });
  assert.equal(pinned.error, undefined);
  keyboard = await sim.run('plug 1977 e2eflash/r1');
  const arrived = await waitForEvent(driver, 'device-event', (event) => event.Connected?.serial === 'e2eflash/r1');
  const id = arrived.Connected.id;
  await waitForEvent(driver, 'connection-event', (event) => event.Handshake !== undefined);

  const file = corvaneFirmware();
  const prepared = await invoke(driver, 'flash_prepare_file', { path: file });
  assert.deepEqual(prepared.value, {
    format: 'DfuBinary',
    source: { File: { name: 'corvane.dfu' } },
    targets: [{ name: 'Corvane (STM32)', bytes: 3000 }],
    bytes: 3000,
    version: null,
  });
  await waitForEvent(driver, 'flash-state', (event) => event.firmware?.bytes === 3000);

  assert.equal((await invoke(driver, 'flash_hold', { deviceId: id })).value, null);
  await waitForEvent(driver, 'connection-event', (event) => event.Closed?.reason === 'Requested');
  const started = await invoke(driver, 'flash_start', { deviceId: id });
  assert.equal(started.error, undefined);
  assert.equal(started.value.state.WaitingForBootloader.target.id, id);
  // A second start while the record waits changes nothing and tells the page nothing.
  const told = (await driver.executeScript("return window.__events['flash-state'].length;"));
  const again = await invoke(driver, 'flash_start', { deviceId: id });
  assert.equal(again.error, 'A flash is already running.');
  assert.equal((await invoke(driver, 'get_flash', {})).value.state.WaitingForBootloader.target.id, id);
  assert.equal(await driver.executeScript("return window.__events['flash-state'].length;"), told);

  // The user presses the reset button: the keyboard leaves and its bootloader takes its port.
  await sim.run(`unplug ${keyboard}`);
  await sim.run('plug 3297:0791');
  const flashing = await waitForEvent(driver, 'flash-state', (event) => event.state.Flashing !== undefined);
  assert.equal(flashing.state.Flashing.device.port, arrived.Connected.port);
  const done = await waitForEvent(driver, 'flash-state', (event) => event.state === 'Complete', 30000);
  assert.ok(done.revision > started.value.revision);
  await waitForEvent(driver, 'flash-progress', (event) => event.phase === 'Complete');

  // The bootloader leaves once the flash is written; the keyboard restarts on its new firmware
  // and the connection code takes it again by itself.
  keyboard = await sim.run('plug 1977 e2eflash/r1');
  const back = await waitForEvent(driver, 'connection-event', (event) => event.Opened !== undefined && event.Opened.id !== id);
  assert.equal(back.Opened.serial, 'e2eflash/r1');
  const snapshot = await invoke(driver, 'get_flash', {});
  assert.equal(snapshot.value.state, 'Complete');
});

const byText = (text) => By.xpath(`//*[self::button or self::a][normalize-space()='${text}']`);
const heading = (text) => By.xpath(`//main//h1[normalize-space()="${text}"]`);
const flashStates = (driver) => driver.executeScript("return window.__events['flash-state'];");

test('a HalfKay bootloader that refuses access shows the permission help and flashes once allowed', async () => {
  const { driver } = program;
  await sim.run(`unplug ${keyboard}`);
  await (await driver.wait(until.elementLocated(By.xpath("//nav//a[normalize-space()='Keyboards']")), TIMEOUT)).click();
  const bootloader = await sim.run('plug 16c0:0478');
  await sim.run(`halfkay ${bootloader} refuse-opens 1000`);
  await (await driver.wait(until.elementLocated(By.xpath("//li[contains(@class, 'board')]//button[normalize-space()='Flash']")), TIMEOUT)).click();
  await driver.wait(until.elementLocated(heading('Your Dunmere QV is in reset mode')), TIMEOUT);

  // The file dialog's answer, handed to the same command the page calls with it.
  const file = path.join(mkdtempSync(path.join(os.tmpdir(), 'tarnell-hex-')), 'dunmere.hex');
  writeFileSync(file, intelHex(512));
  assert.equal((await invoke(driver, 'flash_prepare_file', { path: file })).error, undefined);
  await driver.wait(until.elementLocated(heading('Flash this file')), TIMEOUT);
  const before = (await flashStates(driver)).length;
  await driver.findElement(byText('Flash now')).click();
  await driver.wait(until.elementLocated(heading('Flashing firmware')), TIMEOUT);

  // No control of the page starts a flash while one runs; the page's own call, sent all the same,
  // is refused, and the page stays where it is.
  const flashing = (await flashStates(driver)).length;
  const target = (await flashStates(driver)).at(-1).state.Flashing.device;
  const again = await invoke(driver, 'flash_start', { deviceId: target.id });
  assert.equal(again.error, 'A flash is already running.');
  assert.equal((await flashStates(driver)).length, flashing);
  await driver.findElement(heading('Flashing firmware'));

  // The refusal is waited out for three seconds, then shown with the Linux permission help.
  await driver.wait(until.elementLocated(heading('The keyboard could not be opened')), TIMEOUT);
  await driver.findElement(By.xpath("//main//p[starts-with(normalize-space(), \"Set up Brivane's udev rules, then try again.\")]"));
  await driver.findElement(byText('How to set up Linux'));
  const failed = (await flashStates(driver)).slice(before).find((s) => s.state.Failed !== undefined);
  assert.equal(failed.state.Failed.kind, 'AccessDenied');
  assert.match(failed.state.Failed.error, /^No permission to open the Brivane bootloader \(.*Permission denied\)\.$/);

  // The rules are in place now: trying again writes the firmware.
  await sim.run(`halfkay ${bootloader} refuse-opens 0`);
  await driver.findElement(byText('Try again')).click();
  await driver.wait(until.elementLocated(heading('Flash complete')), TIMEOUT);
});
