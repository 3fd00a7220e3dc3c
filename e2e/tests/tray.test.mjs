// The tray follows the live keyboard: a keyboard picked in its menu is connected and shown live once
// ready, the icon the desktop is given carries the keyboard's layer, and a pick whose connection
// ends first is forgotten.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { startConfigurator } from '../lib/configurator.mjs';
import { picturesFolder } from '../lib/pictures.mjs';
import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';
import { decodePng, trayMenu } from '../lib/tray.mjs';

let configurator;
let program;
let sim;
let menu;

const TIMEOUT = 15000;

before(async () => {
  configurator = await startConfigurator();
  ({ program, sim } = await startSimulatedProgram({ TLX_SIM_PELLUM_URL: configurator.url }));
  await program.driver.wait(until.elementLocated(By.css('.topbar')), TIMEOUT);
  menu = await trayMenu(program);
});

after(async () => {
  sim?.close();
  await program?.stop();
  await configurator?.close();
});

async function waitFor(what, check) {
  await program.driver.wait(async () => {
    try {
      return await check();
    } catch {
      return false;
    }
  }, TIMEOUT, what);
}

/** Waits for the tray to list a keyboard of that name; answers its menu item. */
async function listed(name) {
  let item;
  await waitFor(`the tray lists ${name}`, async () => (item = await menu.itemId(name)) !== undefined);
  return item;
}

/** Waits for the item to publish a picture other than `previous`; answers it. */
async function nextIcon(previous, what) {
  let icon;
  await waitFor(what, async () => (icon = await menu.icon()).name !== previous.name);
  return icon;
}

/** Whether the picture is the mark turned white, with black digits on it. */
function showsLayer(png) {
  const { pixels } = decodePng(png);
  let black = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (pixels[i + 3] === 0) continue;
    const [red, green, blue] = pixels.subarray(i, i + 3);
    if (red === 0 && green === 0 && blue === 0) ++black;
    else if (red !== 255 || green !== 255 || blue !== 255) return false;
  }
  return black > 0;
}

test('a keyboard picked in the tray opens live once ready, and the icon shows its layer', async () => {
  const { driver } = program;
  const mark = await menu.icon();
  assert.equal(showsLayer(mark.png), false, 'with nothing live the icon is the plain mark');
  const device = await sim.run('plug 1977 E2E-TRAY');
  await menu.click(await listed('Corvane'));
  // Not connected when picked: the live layout opens once the keyboard is ready.
  await driver.wait(until.elementLocated(By.css('svg.keyboard')), TIMEOUT);
  assert.equal(new URL(await driver.getCurrentUrl()).pathname, '/layout');

  await sim.run(`layer ${device} 3`);
  const three = await nextIcon(mark, 'the icon shows layer 3');
  assert.ok(showsLayer(three.png));
  writeFileSync(path.join(picturesFolder(), 'tray-layer-3.png'), three.png);
  await sim.run(`layer ${device} 12`);
  const twelve = await nextIcon(three, 'the icon shows layer 12');
  assert.ok(showsLayer(twelve.png));
  assert.notDeepEqual(decodePng(twelve.png).pixels, decodePng(three.png).pixels);
  writeFileSync(path.join(picturesFolder(), 'tray-layer-12.png'), twelve.png);

  await sim.run(`unplug ${device}`);
  const plain = await nextIcon(twelve, 'the icon drops the layer');
  assert.deepEqual(decodePng(plain.png).pixels, decodePng(mark.png).pixels);
  await waitFor('the page returns to the keyboards list', async () => new URL(await driver.getCurrentUrl()).pathname === '/');
});

test('a pick whose connection closes before it is ready opens nothing later', async () => {
  const { driver } = program;
  await recordEvents(driver, ['connection-event', 'open-live-view']);
  // A keyboard that does not answer: its connection ends when no handshake comes within 5 s.
  const device = await sim.run('plug 1977 E2E-SILENT');
  await sim.run(`silent ${device} on`);
  await menu.click(await listed('Corvane'));
  await waitForEvent(driver, 'connection-event', (event) => event?.Opened?.serial === 'E2E-SILENT');
  await waitForEvent(driver, 'connection-event', (event) => event?.Closed !== undefined, 10000);

  // The same keyboard, answering now and connected from the keyboards page, stays on the page.
  await sim.run(`silent ${device} off`);
  await (await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='Connect']")), TIMEOUT)).click();
  await waitForEvent(driver, 'connection-event', (event) => event?.Handshake !== undefined);
  // The layer change follows the handshake's own work, a live view it opened included.
  await sim.run(`layer ${device} 2`);
  await waitForEvent(driver, 'connection-event', (event) => event?.LayerChanged === 2);
  assert.deepEqual(await driver.executeScript("return window.__events['open-live-view'];"), []);
  assert.equal(new URL(await driver.getCurrentUrl()).pathname, '/');
});

test('another keyboard picked in the tray while one is live opens its own live layout, never the flash page', async () => {
  const { driver } = program;
  // The Corvane connected above is live; picked in the tray, its layout shows at once.
  await menu.click(await listed('Corvane'));
  await driver.wait(until.elementLocated(By.css('svg.keyboard')), TIMEOUT);
  assert.equal(new URL(await driver.getCurrentUrl()).pathname, '/layout');

  const skelmor = await sim.run('plug 1969 E2E-SKELMOR');
  const item = await listed('Skelmor');
  await recordEvents(driver, ['connection-event', 'open-live-view']);
  // Every page the router is sent to, whether it stays there or not.
  await driver.executeScript(`
    window.__paths = [];
    for (const name of ['pushState', 'replaceState']) {
      const original = history[name].bind(history);
      history[name] = (state, title, url) => {
        if (url !== undefined && url !== null) window.__paths.push(new URL(String(url), location.href).pathname);
        return original(state, title, url);
      };
    }`);
  await menu.click(item);
  await waitForEvent(driver, 'connection-event', (event) => event?.Closed?.reason === 'Requested');
  await waitForEvent(driver, 'connection-event', (event) => event?.Opened?.serial === 'E2E-SKELMOR');
  await waitForEvent(driver, 'open-live-view', () => true);
  await sim.run(`layer ${skelmor} 1`);
  await waitForEvent(driver, 'connection-event', (event) => event?.LayerChanged === 1);
  // The layer chip follows the Skelmor: the drawing is its live layout.
  await waitFor('the layer of the Skelmor shows live', async () =>
    (await driver.findElements(By.xpath("//button[contains(@class,'chip')][.//span[@class='chip-index' and text()='1']]//span[@class='chip-live']"))).length === 1);
  assert.equal(new URL(await driver.getCurrentUrl()).pathname, '/layout');
  assert.equal((await driver.executeScript("return window.__events['open-live-view'];")).length, 1);
  const paths = await driver.executeScript('return window.__paths;');
  assert.ok(!paths.includes('/flash'), `the page went through ${JSON.stringify(paths)}`);
  await waitFor('the drawing has faded in', async () => (await driver.findElements(By.css('svg.keyboard.is-revealing'))).length === 0);
  writeFileSync(path.join(picturesFolder(), 'tray-switched-keyboard.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
});
