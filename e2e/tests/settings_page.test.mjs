// The settings page on the real program: the theme and the tray switch changed with clicks, and the
// settings file following each of them.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { startProgram } from '../lib/harness.mjs';

const TIMEOUT = 15000;
let program;

before(async () => {
  program = await startProgram();
  await program.driver.wait(until.elementLocated(By.css('.topbar')), TIMEOUT);
});

after(async () => {
  await program?.stop();
});

/** The settings file as the program last wrote it, or null before it wrote one. */
function settingsFile() {
  const file = path.join(program.home, 'config', 'io.brivane.tarnell', 'settings.json');
  if (!existsSync(file)) return null;
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null; // caught between its writes
  }
}

async function fileSays(check, what) {
  await program.driver.wait(async () => {
    const settings = settingsFile();
    return settings !== null && check(settings);
  }, TIMEOUT, `settings.json: ${what}`);
}

test('the theme and the tray switch of the settings page reach settings.json', async () => {
  const { driver } = program;
  await (await driver.wait(until.elementLocated(By.xpath("//a[normalize-space()='Settings']")), TIMEOUT)).click();
  const dark = await driver.wait(until.elementLocated(By.xpath("//*[@id='settings-theme']/following-sibling::*//button[normalize-space()='Dark']")), TIMEOUT);
  const light = await driver.findElement(By.xpath("//*[@id='settings-theme']/following-sibling::*//button[normalize-space()='Light']"));

  await dark.click();
  await fileSays((s) => s.theme === 'dark', 'theme dark');
  assert.equal(await driver.executeScript('return document.documentElement.dataset.theme;'), 'dark');
  await light.click();
  await fileSays((s) => s.theme === 'light', 'theme light');
  assert.equal(await driver.executeScript('return document.documentElement.dataset.theme;'), 'light');

  const tray = await driver.findElement(By.id('show-tray'));
  await driver.wait(async () => (await tray.isSelected()) === true, TIMEOUT, 'the tray is shown at first');
  await tray.click();
  await fileSays((s) => s.tray === false, 'tray off');
  await driver.wait(async () => (await tray.isSelected()) === false, TIMEOUT, 'the switch shows the tray off');
  await tray.click();
  await fileSays((s) => s.tray === true, 'tray on');
  await driver.wait(async () => (await tray.isSelected()) === true, TIMEOUT, 'the switch shows the tray on');
});
