// Simulated keyboards plugged in and out over the control socket reach the page as device events.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

let program;
let sim;

before(async () => {
  ({ program, sim } = await startSimulatedProgram());
  await recordEvents(program.driver, ['device-event']);
});

after(async () => {
  sim?.close();
  await program?.stop();
});

test('a simulated keyboard arrives and leaves as device events', async () => {
  const { driver } = program;
  const device = await sim.run('plug 1978 E2E-1');
  const arrived = await waitForEvent(driver, 'device-event', (event) => event.Connected?.serial === 'E2E-1');
  assert.equal(arrived.Connected.model, 'WirelessCorvane');
  assert.equal(arrived.Connected.friendly_name, 'Wireless Corvane');
  assert.match(arrived.Connected.id, /^usb:\d+$/);

  const listed = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke('list_devices').then(done, (error) => done({ error: String(error) }));
  `);
  assert.deepEqual(listed.map((info) => info.id), [arrived.Connected.id]);

  await sim.run(`unplug ${device}`);
  const left = await waitForEvent(driver, 'device-event', (event) => event.Disconnected !== undefined);
  assert.equal(left.Disconnected, arrived.Connected.id);
});
