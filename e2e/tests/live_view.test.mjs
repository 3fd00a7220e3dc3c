// The main road: a keyboard plugged in, connected from the keyboards page, its live layout opened from
// the tray, drawn from the configurator and followed live, until it is unplugged.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { startConfigurator } from '../lib/configurator.mjs';
import { startSimulatedProgram } from '../lib/sim.mjs';
import { trayMenu } from '../lib/tray.mjs';

let configurator;
let program;
let sim;

before(async () => {
  configurator = await startConfigurator();
  ({ program, sim } = await startSimulatedProgram({ TLX_SIM_PELLUM_URL: configurator.url }));
});

after(async () => {
  sim?.close();
  await program?.stop();
  await configurator?.close();
});

const TIMEOUT = 15000;

async function keyClass(driver, index) {
  return driver.findElement(By.css(`svg.keyboard g.key[data-index="${index}"]`)).getAttribute('class');
}

async function waitFor(driver, what, check) {
  await driver.wait(async () => {
    try {
      return await check();
    } catch {
      return false;
    }
  }, TIMEOUT, what);
}

test('plug, connect, watch the layout follow the keyboard, unplug', async () => {
  const { driver } = program;
  await driver.wait(until.elementLocated(By.css('.topbar')), TIMEOUT);
  const device = await sim.run('plug 1977 E2E-LIVE');

  await (await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='Connect']")), TIMEOUT)).click();
  await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='Connected']")), TIMEOUT);

  // The keyboards page stays put once the keyboard is live; the tray's entry opens its live layout.
  const menu = await trayMenu(program);
  let item;
  await waitFor(driver, 'the tray lists the keyboard', async () => (item = await menu.itemId('Corvane')) !== undefined);
  await menu.click(item);
  // The keys fade in as the drawing appears; the legend's text reads once it is displayed.
  const legend = await driver.wait(until.elementLocated(By.css('g.key[data-index="2"] .key-legend')), TIMEOUT);
  await driver.wait(until.elementTextIs(legend, 'E'), TIMEOUT);
  assert.equal((await driver.findElements(By.css('svg.keyboard g.key'))).length, 52);
  // The program asked for the keyboard's own layout and revision.
  assert.equal(configurator.queries[0].hashId, 'sim01');
  assert.equal(configurator.queries[0].revisionId, 'rev01');

  await sim.run(`layer ${device} 1`);
  await waitFor(driver, 'the drawing shows layer 1', async () =>
    (await driver.findElements(By.css('g.key[data-index="2"] .key-icon'))).length === 1);
  assert.match(await keyClass(driver, 1), /\bhas-glow\b/);
  assert.equal((await driver.findElements(By.xpath("//button[contains(@class,'chip')][.//span[@class='chip-index' and text()='1']]//span[@class='chip-live']"))).length, 1);

  // Column 2, row 10 of the Corvane's matrix is key 44.
  await sim.run(`press ${device} 2 10`);
  await waitFor(driver, 'key 44 is lit', async () => /\bis-pressed\b/.test(await keyClass(driver, 44)));
  assert.doesNotMatch(await keyClass(driver, 43), /\bis-pressed\b/);
  await sim.run(`release ${device} 2 10`);
  await waitFor(driver, 'key 44 is dark again', async () => !/\bis-pressed\b/.test(await keyClass(driver, 44)));

  await sim.run(`unplug ${device}`);
  await waitFor(driver, 'the page returns to the keyboards list', async () => new URL(await driver.getCurrentUrl()).pathname === '/');
  assert.equal((await driver.findElements(By.css('svg.keyboard'))).length, 0);
});
