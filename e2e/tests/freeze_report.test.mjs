// A keyboard that recorded a freeze: the page shows the notice, "Save the report" writes the report
// in the Downloads folder, and the keyboard's record is marked reported.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

let program;
let sim;

before(async () => {
  ({ program, sim } = await startSimulatedProgram());
  await recordEvents(program.driver, ['device-event', 'freeze-notice']);
});

after(async () => {
  sim?.close();
  await program?.stop();
});

const TIMEOUT = 15000;

test('a recorded freeze is shown, saved as a report and marked reported', async () => {
  const { driver } = program;
  const downloads = path.join(program.home, 'Downloads');
  mkdirSync(downloads, { recursive: true });

  const device = await sim.run('plug 1978 E2E-F');
  await sim.run(`freeze ${device} 2`);
  const arrived = await waitForEvent(driver, 'device-event', (event) => event.Connected?.serial === 'E2E-F');
  const id = arrived.Connected.id;
  const connected = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke('connect_device', { id: arguments[0] }).then(done, (error) => done({ error: String(error) }));
  `, id);
  assert.equal(connected.error, null);

  const notice = await waitForEvent(driver, 'freeze-notice', (payload) => payload !== null);
  assert.deepEqual(notice, { device_id: id, freezes: 2 });
  const card = await driver.wait(until.elementLocated(By.css('aside.freeze-notice')), TIMEOUT);
  assert.equal(await driver.findElement(By.id('freeze-notice-text')).getText(), 'Your keyboard experienced an internal error.');

  await card.findElement(By.xpath(".//button[normalize-space()='Save the report']")).click();
  await waitForEvent(driver, 'freeze-notice', (payload) => payload === null, 60000);
  await driver.wait(async () => (await driver.findElements(By.css('aside.freeze-notice'))).length === 0, TIMEOUT);

  const files = readdirSync(downloads);
  assert.equal(files.length, 1);
  assert.match(files[0], /^tarnell-report-\d{4}-\d{2}-\d{2}-\d{6}\.txt$/);
  const text = readFileSync(path.join(downloads, files[0]), 'utf8');
  assert.match(text, /^tarnell \S+ report\nwritten: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{2}:\d{2}\n\n== devices\nWireless Corvane · E2E-F/);
  assert.match(text, /\n== left half blobs\nfreeze summary: freeze at uptime 1 h 2 min 3 s · stalled main loop · flags unread · 2 freezes since\nfreeze: /);
  assert.equal(await sim.run(`freeze-state ${device}`), 'reported');
});
