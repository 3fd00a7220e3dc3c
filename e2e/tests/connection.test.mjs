// The page connects a simulated keyboard through the bridge and follows its session.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

let program;
let sim;

before(async () => {
  ({ program, sim } = await startSimulatedProgram());
  await recordEvents(program.driver, ['device-event', 'connection-event']);
});

after(async () => {
  sim?.close();
  await program?.stop();
});

test('a connected keyboard sends its handshake, a layer change and a key press', async () => {
  const { driver } = program;
  const device = await sim.run('plug 1977 E2E-C');
  const arrived = await waitForEvent(driver, 'device-event', (event) => event.Connected?.serial === 'E2E-C');
  const id = arrived.Connected.id;

  const snapshot = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke('connect_device', { id: arguments[0] }).then(done, (error) => done({ error: String(error) }));
  `, id);
  assert.equal(snapshot.error, null);
  assert.equal(snapshot.device.id, id);

  const opened = await waitForEvent(driver, 'connection-event', (event) => event.Opened !== undefined);
  assert.equal(opened.Opened.id, id);
  const handshake = await waitForEvent(driver, 'connection-event', (event) => event.Handshake !== undefined);
  assert.equal(handshake.Handshake.layout_id, 'sim01');

  await sim.run(`layer ${device} 3`);
  const layer = await waitForEvent(driver, 'connection-event', (event) => event.LayerChanged !== undefined);
  assert.equal(layer.LayerChanged, 3);

  await sim.run(`press ${device} 2 10`);
  const key = await waitForEvent(driver, 'connection-event', (event) => event.Key !== undefined);
  assert.deepEqual(key.Key, { index: 44, pressed: true });

  const connection = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke('get_connection').then(done, (error) => done({ error: String(error) }));
  `);
  assert.equal(connection.status, 'Ready');
  assert.equal(connection.layer, 3);
});
