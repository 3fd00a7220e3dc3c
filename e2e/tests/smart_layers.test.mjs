// Smart layers in the real program: a simulated keyboard live, an application linked to layer 2,
// and that application's window brought to the front under openbox. The smart-layers page comes
// later: the link is made through the bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { invoke } from '../lib/harness.mjs';
import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

let program;
let sim;
let share;
const windows = [];

// A catalogue of the test's own: one desktop entry for xlogo.
function writeCatalogue() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'tarnell-e2e-apps-'));
  mkdirSync(path.join(root, 'applications'));
  writeFileSync(path.join(root, 'applications', 'tarnell-e2e-logo.desktop'),
    '[Desktop Entry]\nType=Application\nName=E2E Logo\nExec=xlogo\n');
  return root;
}

function openWindow(command) {
  const child = spawn(command, [], { env: program.env, stdio: 'ignore' });
  windows.push(child);
  return child;
}

before(async () => {
  share = writeCatalogue();
  // Ahead of the system's folders, which the toolkit needs for its own files.
  const system = process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share';
  ({ program, sim } = await startSimulatedProgram({ XDG_DATA_DIRS: `${share}:${system}` }));
  await recordEvents(program.driver, ['connection-event', 'active-app', 'device-event']);
});

after(async () => {
  for (const child of windows) child.kill('SIGTERM');
  sim?.close();
  await program?.stop();
  rmSync(share, { recursive: true, force: true });
});

test('bringing a linked application to the front switches the keyboard to its layer', async () => {
  const { driver } = program;
  const watch = await invoke(driver, 'get_active_app');
  assert.deepEqual(watch.value.tracking, { Active: { backend: 'X11' } });
  const apps = await invoke(driver, 'list_apps');
  const logo = apps.value.find((app) => app.id === 'tarnell-e2e-logo');
  assert.equal(logo?.name, 'E2E Logo');

  await sim.run('plug 1977 E2E-S');
  const arrived = await waitForEvent(driver, 'device-event', (event) => event.Connected?.serial === 'E2E-S');
  const connected = await invoke(driver, 'connect_device', { id: arrived.Connected.id });
  assert.equal(connected.error, undefined);
  await waitForEvent(driver, 'connection-event', (event) => event.Handshake !== undefined);

  const linked = await invoke(driver, 'link_smart_layer', { layer: 2, app: 'tarnell-e2e-logo', name: 'E2E Logo' });
  assert.deepEqual(linked.value.smart_layers.links, [{ layer: 2, app: 'tarnell-e2e-logo', name: 'E2E Logo' }]);
  await invoke(driver, 'set_smart_layers_enabled', { enabled: true });

  openWindow('xlogo');
  await waitForEvent(driver, 'active-app', (event) => event.ActiveChanged === 'tarnell-e2e-logo');
  await waitForEvent(driver, 'connection-event', (event) => event.LayerChanged === 2);
  const connection = await invoke(driver, 'get_connection');
  assert.equal(connection.value.layer, 2);

  // Another application in front hands the keyboard back to its own layer.
  openWindow('xcalc');
  await waitForEvent(driver, 'active-app', (event) => typeof event.ActiveChanged === 'string' && event.ActiveChanged.endsWith('xcalc'));
  await waitForEvent(driver, 'connection-event', (event) => event.LayerChanged === 0);
  const running = await invoke(driver, 'list_running_apps');
  const ids = running.value.map((app) => app.id);
  assert.equal(ids.filter((id) => id === 'tarnell-e2e-logo').length, 1, JSON.stringify(ids));
  assert.ok(ids.some((id) => id.endsWith('xcalc')), JSON.stringify(ids));
});
