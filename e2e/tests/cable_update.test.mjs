// The radio firmware of both halves written over the cable: a wireless Corvane on USB, an update
// bundle prepared as the file dialog would hand it over, and the run through the keyboard's bridge
// until both halves run the new build and the keyboard is back.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { invoke } from '../lib/harness.mjs';
import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

let program;
let sim;

before(async () => {
  ({ program, sim } = await startSimulatedProgram());
  await recordEvents(program.driver, ['device-event', 'flash-state']);
});

after(async () => {
  sim?.close();
  await program?.stop();
});

// Both halves on 2.1.0; the simulated bridge's halves start on 2.0.0.
const bundle = fileURLToPath(new URL('../../vorn/vorn-smp/tests/fixtures/bundles/e2e.brvb', import.meta.url));

test('a bundle updates both halves through the bridge and the keyboard comes back', async () => {
  const { driver } = program;
  await sim.run('plug 1978 e2ecable/r1');
  const arrived = await waitForEvent(driver, 'device-event', (event) => event.Connected?.serial === 'e2ecable/r1');
  const id = arrived.Connected.id;

  const prepared = await invoke(driver, 'flash_prepare_file', { path: bundle });
  assert.equal(prepared.error, undefined);
  assert.equal(prepared.value.format, 'Bundle');
  assert.equal(prepared.value.version, '2.1.0');

  const started = await invoke(driver, 'flash_start', { deviceId: id });
  assert.equal(started.error, undefined, JSON.stringify(started));
  assert.equal(started.value.state.Updating.run.plan, 'CableBundle');

  const ended = await waitForEvent(driver, 'flash-state', (event) => event.state.Updated !== undefined
    || event.state.UpdateFailed !== undefined, 60000);
  assert.ok(ended.state.Updated, JSON.stringify(ended.state));
  const run = ended.state.Updated.run;
  assert.deepEqual(run.steps.map((step) => step.status), Array(run.steps.length).fill('Done'));
  assert.deepEqual(run.chips.map((chip) => [chip.chip.Nrf, chip.status]), [['Right', 'Done'], ['Left', 'Done']]);
  assert.ok((await invoke(driver, 'get_flash', {})).value.state.Updated);
});
