// A firmware file flashed through the bridge: the page prepares it, holds the keyboard and starts
// the flash; the keyboard restarts into its bootloader on the same port, the flash runs to its end,
// and the keyboard connects again once it is back.
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { invoke } from '../lib/harness.mjs';
import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

let program;
let sim;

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
  const keyboard = await sim.run('plug 1977 e2eflash/r1');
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
  await sim.run('plug 1977 e2eflash/r1');
  const back = await waitForEvent(driver, 'connection-event', (event) => event.Opened !== undefined && event.Opened.id !== id);
  assert.equal(back.Opened.serial, 'e2eflash/r1');
  const snapshot = await invoke(driver, 'get_flash', {});
  assert.equal(snapshot.value.state, 'Complete');
});
