// The window as a user sees it: the page's styles apply on the keyboards page, with a keyboard
// plugged in before start, after a reload and on the live page, and the keyboards page lists the
// keyboard without an alert line.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { startConfigurator } from '../lib/configurator.mjs';
import { assertStyled } from '../lib/page_checks.mjs';
import { startSimulatedProgram } from '../lib/sim.mjs';
import { trayMenu } from '../lib/tray.mjs';

const TIMEOUT = 15000;
const ALERT = "Can't look for keyboards. Restart Tarnell.";

let configurator;
let program;
let sim;

before(async () => {
  configurator = await startConfigurator();
  ({ program, sim } = await startSimulatedProgram({
    TLX_SIM_PELLUM_URL: configurator.url,
    TLX_SIM_START: 'plug 1977 BEFORE-START',
  }));
});

after(async () => {
  sim?.close();
  await program?.stop();
  await configurator?.close();
});

async function listedKeyboards(driver) {
  return driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='Connect']")), TIMEOUT);
}

async function assertNoAlert(driver) {
  const body = await driver.findElement(By.css('body')).getText();
  assert.ok(!body.includes(ALERT), `the page shows no alert line: ${body}`);
}

test('a keyboard plugged in before start is listed on a styled page, also after a reload', async () => {
  const { driver } = program;
  await driver.wait(until.elementLocated(By.css('.topbar')), TIMEOUT);
  await listedKeyboards(driver);
  await assertStyled(driver, 'keyboards page, plugged before start');
  await assertNoAlert(driver);

  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css('.topbar')), TIMEOUT);
  await listedKeyboards(driver);
  await assertStyled(driver, 'keyboards page after a reload');
  await assertNoAlert(driver);
});

test('the live page and the keyboards page with no keyboard are styled', async () => {
  const { driver } = program;
  await (await listedKeyboards(driver)).click();
  await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='Connected']")), TIMEOUT);
  const menu = await trayMenu(program);
  let item;
  await driver.wait(async () => (item = await menu.itemId('Corvane')) !== undefined, TIMEOUT, 'the tray lists the keyboard');
  await menu.click(item);
  await driver.wait(until.elementLocated(By.css('g.key[data-index="2"] .key-legend')), TIMEOUT);
  await assertStyled(driver, 'live page', 'layout');

  // The simulated bus gives its first keyboard, the one plugged in before start, device number
  // 258: bus 1, address 2.
  await sim.run('unplug 258');
  await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/', TIMEOUT, 'back on the keyboards page');
  await driver.wait(async () => (await driver.findElements(By.xpath("//button[normalize-space()='Connect']"))).length === 0, TIMEOUT);
  await assertStyled(driver, 'keyboards page with no keyboard');
  await assertNoAlert(driver);
});
