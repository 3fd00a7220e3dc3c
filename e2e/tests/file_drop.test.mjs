// Firmware files dragged from another program onto the window with the real pointer: the flash
// page shows its drop area while a file is over the window and takes the dropped file; a drop
// never leaves the interface. With the window's drop handling off (dragDropEnabled false), the
// page hears nothing.
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { findWindow, startDragSource } from '../lib/drag.mjs';
import { intelHex } from '../lib/firmware.mjs';
import { recordEvents, startSimulatedProgram, waitForEvent } from '../lib/sim.mjs';

const TIMEOUT = 15000;
const DRAG_EVENTS = ['window:drag-enter', 'window:drag-over', 'window:drag-leave', 'window:drag-drop'];

const byText = (text) => By.xpath(`//*[self::button or self::a][normalize-space()='${text}']`);
const heading = (text) => By.xpath(`//main//h1[normalize-space()="${text}"]`);
const VEIL = "//*[contains(@class,'drop-veil')][normalize-space()='Drop to flash this file']";

function firmwareFile() {
  const file = path.join(mkdtempSync(path.join(os.tmpdir(), 'tarnell-drop-')), 'dunmere.hex');
  writeFileSync(file, intelHex(1024));
  return file;
}

/** The program on the flash page of a keyboard in its bootloader, a drag source beside it. */
async function startOnFlashPage(env) {
  const { program, sim } = await startSimulatedProgram(env);
  const { driver } = program;
  await recordEvents(driver, DRAG_EVENTS);
  await sim.run('plug 16c0:0478');
  await (await driver.wait(until.elementLocated(byText('Flash')), TIMEOUT)).click();
  await driver.wait(until.elementLocated(heading('Your Dunmere QV is in reset mode')), TIMEOUT);
  // Gone if the document were ever replaced by a drop.
  await driver.executeScript('window.__sameDocument = true;');
  const file = firmwareFile();
  const source = await startDragSource(program.env, [file]);
  const window = await findWindow(program.env, 'Tarnell');
  return { program, sim, source, window, file };
}

async function stillTheInterface(driver) {
  assert.equal(await driver.executeScript('return window.__sameDocument;'), true);
  assert.equal(await driver.getCurrentUrl(), 'app://localhost/flash');
}

async function heard(driver) {
  return driver.executeScript('return Object.fromEntries(Object.entries(window.__events).map(([k, v]) => [k, v.length]));');
}

describe('with drops on the window', () => {
  let run;
  before(async () => {
    run = await startOnFlashPage();
  });
  after(async () => {
    run?.source.stop();
    run?.sim.close();
    await run?.program.stop();
  });

  test('a firmware file dragged over the window shows the drop area, and dropped, its card', async () => {
    const { driver } = run.program;
    const drag = await run.source.dragTo(run.window.center);
    await driver.wait(until.elementLocated(By.xpath(VEIL)), TIMEOUT);

    // Out of the window and back: the area goes and comes again.
    await drag.moveTo({ x: run.window.x - 40, y: run.window.y - 40 });
    await waitForEvent(driver, 'window:drag-leave', () => true);
    await driver.wait(async () => (await driver.findElements(By.xpath(VEIL))).length === 0, TIMEOUT);
    await drag.moveTo(run.window.center);
    await driver.wait(until.elementLocated(By.xpath(VEIL)), TIMEOUT);

    await drag.drop();
    const dropped = await waitForEvent(driver, 'window:drag-drop', () => true);
    assert.deepEqual(dropped.paths, [run.file]);
    await driver.wait(until.elementLocated(heading('Flash this file')), TIMEOUT);
    await driver.findElement(By.xpath("//strong[normalize-space()='dunmere.hex']"));
    assert.equal((await driver.findElements(By.xpath(VEIL))).length, 0);
    await stillTheInterface(driver);
    const counts = await heard(driver);
    assert.equal(counts['window:drag-enter'], 2);
    assert.ok(counts['window:drag-over'] >= 2, JSON.stringify(counts));
    // The drop is no leave: the page hears the one leave of the way out.
    assert.equal(counts['window:drag-leave'], 1);
    assert.equal(counts['window:drag-drop'], 1);
  });
});

describe('with drops off', () => {
  let run;
  before(async () => {
    run = await startOnFlashPage({ TARNELL_E2E_DRAG_DROP: 'off' });
  });
  after(async () => {
    run?.source.stop();
    run?.sim.close();
    await run?.program.stop();
  });

  test('a file dropped on the window changes nothing', async () => {
    const { driver } = run.program;
    const drag = await run.source.dragTo(run.window.center);
    await delay(1000);
    assert.equal((await driver.findElements(By.xpath(VEIL))).length, 0);
    await drag.drop();
    await delay(1500);
    await driver.findElement(heading('Your Dunmere QV is in reset mode'));
    await stillTheInterface(driver);
    assert.deepEqual(await heard(driver), Object.fromEntries(DRAG_EVENTS.map((name) => [name, 0])));
  });
});
