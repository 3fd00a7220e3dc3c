// The picture check: each screen of the real window beside the same screen in Chromium, where the
// browser tests' scripted program answers with what the real program answered. A stylesheet that
// does not apply, a picture drawn black or a page that never drew differ in whole regions; font
// rasterising differs in a few pixels of each glyph. The pictures of the last run stay in
// TARNELL_PICTURES (the build folder's `pictures/` under CTest) for a person to look at.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, Origin, until } from 'selenium-webdriver';

import { launch, open_page, serve_dist } from '../../ui/e2e/support.mjs';
import { startConfigurator } from '../lib/configurator.mjs';
import { findWindow, focusWindow, startDragSource } from '../lib/drag.mjs';
import { intelHex } from '../lib/firmware.mjs';
import { invoke } from '../lib/harness.mjs';
import { assertStyled } from '../lib/page_checks.mjs';
import { comparePictures, keepPictures, STILL_PAGE } from '../lib/pictures.mjs';
import { RADIO_RELEASE, startReleases } from '../lib/releases.mjs';
import { startSimulatedProgram } from '../lib/sim.mjs';
import { trayMenu } from '../lib/tray.mjs';

const TIMEOUT = 15000;
// The share of 8×8 blocks that may differ between the two renderers (the live layer's glow, a
// drop shadow WebKitGTK leaves out on SVG, is about 2 %; a sheet that does not apply is over 30 %).
const MOST_DIFFERING = 0.05;
// Commands that only read: the real program answers them again for Chromium's scripted one.
const READS = /^(get_|list_)|^(pellum_account|app_version|battery_live|battery_sessions|battery_session|last_radio_offer|flash_check_pellum)$/;
// The programs of the user's own menu, listed without icons: the scripted program's page cannot
// load the real program's icon addresses.
const PROGRAMS = ['Pictures Notes', 'Pictures Sketch', 'Pictures Terminal'];

let configurator;
let releases;
let program;
let sim;
let browser;
let server;
let viewport;
let hexFile;
let dataHome;
const results = [];
// Every read the Chromium page has made so far, by command, with its arguments.
const reads = new Map();

/**
 * A data folder whose menu holds the user's own programs, each system program hidden as a user
 * hides one (an entry of the same name marked Hidden): the program list is the same on every machine.
 */
function userDataHome() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'tarnell-pictures-data-'));
  const menu = path.join(home, 'applications');
  mkdirSync(menu);
  for (const share of (process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share').split(':')) {
    const folder = path.join(share, 'applications');
    if (!existsSync(folder)) continue;
    for (const file of readdirSync(folder, { recursive: true })) {
      if (file.endsWith('.desktop')) writeFileSync(path.join(menu, file.replaceAll('/', '-')), '[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n');
    }
  }
  for (const name of PROGRAMS) {
    const id = name.toLowerCase().replaceAll(' ', '-');
    writeFileSync(path.join(menu, `${id}.desktop`), `[Desktop Entry]\nType=Application\nName=${name}\nExec=${id}\n`);
  }
  return home;
}

before(async () => {
  configurator = await startConfigurator({ privateLayouts: ['sim01'] });
  releases = await startReleases();
  // Started as on a first run, without settings: the first-run question is the first picture.
  ({ program, sim } = await startSimulatedProgram(
    { TLX_SIM_PELLUM_URL: configurator.url, TLX_SIM_RELEASES_URL: releases.url, XDG_DATA_HOME: (dataHome = userDataHome()) },
    { settings: null },
  ));
  mkdirSync(path.join(program.home, 'Downloads'), { recursive: true });
  hexFile = path.join(mkdtempSync(path.join(os.tmpdir(), 'tarnell-hex-')), 'dunmere.hex');
  writeFileSync(hexFile, intelHex(1024));
  server = await serve_dist();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
  sim?.close();
  await program?.stop();
  await configurator?.close();
  await releases?.close();
  if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  if (results.length > 0) console.log(results.map((r) => `${r.name}: ${(r.share * 100).toFixed(2)} % of blocks differ`).join('\n'));
});

// A screen below the page's top is pictured from the start of one element: scrolled there in each
// renderer, the fractions by which their line heights differ do not add up above it.
const scrollTo = (selector) => selector === undefined ? '' : `document.querySelector(${JSON.stringify(selector)}).scrollIntoView({ block: 'start' });`;

async function settleDesktop(driver, below) {
  await driver.executeScript(STILL_PAGE + scrollTo(below));
  await driver.actions().move({ x: viewport.width - 1, y: viewport.height - 1, origin: Origin.VIEWPORT }).perform();
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300))));
  `);
}

async function settleChromium(page, below) {
  await page.evaluate(STILL_PAGE + scrollTo(below));
  await page.mouse.move(viewport.width - 1, viewport.height - 1);
  await page.evaluate(() => document.fonts.ready.then(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300))))));
}

/**
 * The same screen in Chromium: opens `route` with the scripted program, does `act`, and answers
 * every read the page made with what the real program answers now; again until the page asks for
 * nothing new.
 */
async function chromiumPicture(route, act, below) {
  const answers = {};
  // The arguments each answer was read with: a read with others (another session) is asked again.
  const askedWith = {};
  const answerLike = async (call) => {
    const answer = await invoke(program.driver, call.cmd, call.args ?? undefined);
    answers[call.cmd] = 'error' in answer ? { reject: answer.error } : { value: answer.value };
    askedWith[call.cmd] = JSON.stringify(call.args);
  };
  // The reads earlier screens made, answered up front, spare most screens a second pass.
  for (const call of reads.values()) await answerLike(call);
  for (let pass = 0; pass < 5; ++pass) {
    const { page, errors, close } = await open_page(browser, server.url, route, { answers, context: { viewport } });
    try {
      // Until the page has its answers it may not reach the screen: what it asked so far counts.
      let failed = null;
      page.setDefaultTimeout(4000);
      try {
        await act?.(page);
        await settleChromium(page, below);
      } catch (error) {
        failed = error;
      }
      const calls = await page.evaluate(() => window.__fake.calls);
      const unanswered = calls.filter((call) => READS.test(call.cmd) && askedWith[call.cmd] !== JSON.stringify(call.args));
      if (unanswered.length === 0) {
        if (failed) throw failed;
        return { picture: (await page.screenshot()).toString('base64'), errors };
      }
      for (const call of unanswered) {
        reads.set(call.cmd, call);
        await answerLike(call);
      }
    } finally {
      await close();
    }
  }
  throw new Error(`the page at ${route} kept asking for more`);
}

/** Pictures a screen in both renderers; `below` names the element a screen below the top starts at. */
async function checkScreen(name, route, act, below) {
  const { driver } = program;
  // NOTE: the real program goes on living while the pictures are taken (a log line arriving makes
  // the sheet follow it), so a screen that differs is taken once more before it counts.
  let compared;
  let files;
  for (let attempt = 1; attempt <= 2; ++attempt) {
    await settleDesktop(driver, below);
    await driver.executeScript(STILL_PAGE + scrollTo(below));
    const desktop = await driver.takeScreenshot();
    const chromium = await chromiumPicture(route, act, below);
    compared = await comparePictures(browser, desktop, chromium.picture);
    files = keepPictures(name, desktop, chromium.picture, compared.diff);
    if (compared.share <= MOST_DIFFERING) break;
  }
  results.push({ name, share: compared.share });
  // The pages other than the keyboards page wear a sheet of their own, linked when first shown.
  await assertStyled(driver, name, { '/settings': 'settings', '/layout': 'layout', '/smart-layers': 'smart', '/battery': 'battery' }[route] ?? (route.startsWith('/battery/') ? 'battery' : name.startsWith('flash') ? 'flash' : undefined));
  assert.deepEqual(compared.sizes[0], compared.sizes[1], `${name}: both pictures have the window's size`);
  assert.ok(
    compared.share <= MOST_DIFFERING,
    `${name}: ${compared.differing} of ${compared.blocks} blocks differ; see ${files.diff} beside ${files.desktop} and ${files.chromium}`,
  );
}

// The battery pages' charts, pictured from the heading or bar above them.
const CHARTS = '.battery-charts-head, .battery-page h2:has(+ .battery-charts)';
const byText = (text) => By.xpath(`//*[self::button or self::a][normalize-space()='${text}']`);
const HEADING = (text) => `//main//h1[normalize-space()="${text}"]`;

async function waitForHeading(driver, text) {
  await driver.wait(until.elementLocated(By.xpath(HEADING(text))), TIMEOUT, `the heading ${text}`);
}

async function click(driver, text) {
  await (await driver.wait(until.elementLocated(byText(text)), TIMEOUT, `the ${text} button`)).click();
}

async function clickIn(page, text) {
  await page.locator(`xpath=//*[self::button or self::a][normalize-space()='${text}']`).first().click();
}

const PROGRAM_BUTTON = By.css('.smart-dropdown:nth-child(1) button.select-button');
const LAYER_BUTTON = By.css('.smart-dropdown:nth-child(2) button.select-button');

/**
 * Links a program to a layer on the smart-layers page: the layer chosen first, as the page keeps it
 * for the next program, then the program, which makes the link.
 */
async function linkProgram(driver, name, layer) {
  await (await driver.findElement(LAYER_BUTTON)).click();
  await (await driver.wait(until.elementLocated(By.xpath(`//li[@role='option'][span[@class='chip-index'][normalize-space()='${layer}']]`)), TIMEOUT)).click();
  await (await driver.findElement(PROGRAM_BUTTON)).click();
  await (await driver.wait(until.elementLocated(By.xpath(`//li[@role='option'][normalize-space(span[@class='smart-option-name'])='${name}']`)), TIMEOUT)).click();
  await driver.wait(until.elementLocated(By.xpath(
    `//li[contains(@class,'smart-link')][normalize-space(span[@class='smart-option-name'])='${name}'][normalize-space(span[@class='chip-index'])='${layer}']`,
  )), TIMEOUT);
}

async function openLiveFromTray() {
  const menu = await trayMenu(program);
  let item;
  await program.driver.wait(async () => (item = await menu.itemId('Corvane')) !== undefined, TIMEOUT, 'the tray lists the keyboard');
  await menu.click(item);
}

// The layouts the program has cached: gone, so the next look at the keyboard's layout asks the
// configurator again (and meets the private layout).
function forgetCachedLayouts() {
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory() && entry.name === 'layouts') rmSync(full, { recursive: true, force: true });
      else if (entry.isDirectory()) walk(full);
    }
  };
  walk(path.join(program.home, 'cache'));
}

test('the first-run question looks as it does in Chromium in both themes', async () => {
  const { driver } = program;
  for (const theme of ['light', 'dark']) {
    assert.equal((await invoke(driver, 'set_theme', { theme })).error, undefined);
    await driver.get('app://localhost/');
    await driver.wait(until.elementLocated(By.id('update-prompt-title')), TIMEOUT);
    viewport = await driver.executeScript('return { width: window.innerWidth, height: window.innerHeight };');
    await checkScreen(`first-run-${theme}`, '/', async (page) => {
      await page.locator('#update-prompt-title').waitFor();
    });
  }
  // The answer is kept, so the screens after this one have no question over them. Gone elements
  // are asked about in the page: WebKitWebDriver fails a lookup that meets one being removed.
  await click(driver, 'Not now');
  await driver.wait(() => driver.executeScript("return document.getElementById('update-prompt-title') === null;"), TIMEOUT);
  assert.equal((await invoke(driver, 'get_settings')).value.update_check, false);
});

for (const theme of ['light', 'dark']) {
  test(`every screen in the ${theme} theme looks as it does in Chromium`, async () => {
    const { driver } = program;
    assert.equal((await invoke(driver, 'set_theme', { theme })).error, undefined);
    forgetCachedLayouts();
    configurator.setPrivate(['sim01']);
    await driver.get('app://localhost/');
    await driver.wait(until.elementLocated(By.css('.topbar')), TIMEOUT);
    viewport = await driver.executeScript('return { width: window.innerWidth, height: window.innerHeight };');

    await checkScreen(`keyboards-empty-${theme}`, '/');

    await click(driver, 'Settings');
    await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/settings', TIMEOUT);
    await checkScreen(`settings-${theme}`, '/settings');
    await click(driver, 'Keyboards');

    const device = await sim.run('plug 1977 PICTURES');
    await driver.wait(until.elementLocated(byText('Connect')), TIMEOUT);
    await checkScreen(`keyboards-one-${theme}`, '/');

    await click(driver, 'Connect');
    await driver.wait(until.elementLocated(byText('Connected')), TIMEOUT);
    await openLiveFromTray();
    await driver.wait(until.elementLocated(By.css('.pellum-sign-in')), TIMEOUT);
    await checkScreen(`sign-in-${theme}`, '/layout');

    // The layout turns public: the page asks again once loaded anew, and the tray opens it.
    configurator.setPrivate([]);
    await driver.get('app://localhost/');
    await driver.wait(until.elementLocated(byText('Connected')), TIMEOUT);
    await openLiveFromTray();
    await driver.wait(until.elementLocated(By.css('g.key[data-index="2"] .key-legend')), TIMEOUT);
    await checkScreen(`live-layer0-${theme}`, '/layout');

    // Column 2, row 10 of the Corvane's matrix is key 44.
    await sim.run(`layer ${device} 1`);
    await sim.run(`press ${device} 2 10`);
    await driver.wait(async () => /\bis-pressed\b/.test(await driver.findElement(By.css('g.key[data-index="44"]')).getAttribute('class')), TIMEOUT);
    await driver.wait(async () => (await driver.findElements(By.css('g.key[data-index="2"] .key-icon'))).length === 1, TIMEOUT);
    await checkScreen(`live-layer1-held-${theme}`, '/layout', async (page) => {
      await page.locator('g.key[data-index="2"] .key-icon').waitFor();
      await page.evaluate(() => window.__fake.emit('connection-event', { Key: { index: 44, pressed: true } }));
      await page.locator('g.key[data-index="44"].is-pressed').waitFor();
    });
    await sim.run(`release ${device} 2 10`);

    await click(driver, 'Smart Layers');
    await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/smart-layers', TIMEOUT);
    await driver.wait(until.elementLocated(By.css('.smart-picker')), TIMEOUT);
    await checkScreen(`smart-layers-${theme}`, '/smart-layers', async (page) => {
      await page.locator('.smart-picker').waitFor();
    });
    // Two programs linked as a user links them, then the program list opened again.
    await linkProgram(driver, PROGRAMS[0], 1);
    await linkProgram(driver, PROGRAMS[1], 0);
    await driver.wait(async () => (await driver.findElements(By.css('li.smart-link'))).length === 2, TIMEOUT);
    // Opened anew, the page has no layer chosen, as Chromium's opens.
    await click(driver, 'Settings');
    await click(driver, 'Smart Layers');
    await driver.wait(until.elementLocated(By.css('li.smart-link')), TIMEOUT);
    await (await driver.findElement(PROGRAM_BUTTON)).click();
    await driver.wait(until.elementLocated(By.css('ul.smart-options[aria-label="Applications"]')), TIMEOUT);
    await checkScreen(`smart-layers-linked-${theme}`, '/smart-layers', async (page) => {
      await page.locator('li.smart-link').nth(1).waitFor();
      await page.locator('.smart-dropdown button.select-button').first().click();
      await page.locator('ul.smart-options[aria-label="Applications"]').waitFor();
    });
    // Unlinked again, so the next run's first smart-layers screen has none.
    await (await driver.findElement(PROGRAM_BUTTON)).click();
    for (let left = 2; left > 0; --left) {
      await click(driver, 'Unlink');
      await driver.wait(async () => (await driver.findElements(By.css('li.smart-link'))).length === left - 1, TIMEOUT);
    }

    await click(driver, 'Heatmap');
    await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/heatmap', TIMEOUT);
    await driver.wait(until.elementLocated(By.css('g.key[data-index="2"]')), TIMEOUT);
    await checkScreen(`heatmap-${theme}`, '/layout', async (page) => {
      await page.getByRole('link', { name: 'Heatmap' }).click();
      await page.waitForURL(/\/heatmap$/);
      await page.locator('g.key[data-index="2"]').waitFor();
    });

    await sim.run(`unplug ${device}`);
    await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/', TIMEOUT);
    await driver.wait(async () => (await driver.findElements(byText('Connect'))).length === 0, TIMEOUT);
    await driver.findElement(By.css('.logs-button')).click();
    await driver.wait(until.elementLocated(By.css('[id^="log-entry-"]')), TIMEOUT);
    await checkScreen(`logs-${theme}`, '/', async (page) => {
      await page.locator('.logs-button').click();
      await page.locator('[id^="log-entry-"]').first().waitFor();
    });
    await driver.findElement(By.css('.logs-button')).click();

    // A keyboard in its bootloader, chosen for flashing: the wizard's first screen.
    let bootloader = await sim.run('plug 16c0:0478');
    await click(driver, 'Flash');
    await driver.wait(until.elementLocated(By.css('.flash-screen h1')), TIMEOUT);
    await checkScreen(`flash-${theme}`, '/', async (page) => {
      await clickIn(page, 'Flash');
      await page.locator('.flash-screen h1').waitFor();
    });
    // A firmware file held over the window by another program's drag: the drop area over the
    // wizard. Let go, the page takes the file.
    const programWindow = await findWindow(program.env, 'Tarnell');
    const source = await startDragSource(program.env, [hexFile]);
    try {
      const drag = await source.dragTo(programWindow.center);
      await driver.wait(until.elementLocated(By.css('.drop-veil')), TIMEOUT);
      await checkScreen(`flash-drop-${theme}`, '/', async (page) => {
        await clickIn(page, 'Flash');
        await page.locator('.flash-screen h1').waitFor();
        await page.evaluate(() => window.__fake.emit('window:drag-enter', { position: { x: 480, y: 340 } }));
        await page.locator('.drop-veil').waitFor();
      });
      await drag.drop();
    } finally {
      source.stop();
    }
    // The drag source took the focus with its click; the window has it back for the screens after.
    await focusWindow(program.env, programWindow);
    // The wizard's later screens come from the program's snapshot, which Chromium's page reads when
    // it opens, with the keyboard chosen on its card; the flashing screen in between moves and is
    // not pictured. The failure screen's file is handed to the command the page calls with it.
    const prepare = async () => assert.equal((await invoke(driver, 'flash_prepare_file', { path: hexFile })).error, undefined);
    const atHeading = (text) => async (page) => {
      await clickIn(page, 'Flash');
      await page.locator(`xpath=${HEADING(text)}`).waitFor();
    };
    await waitForHeading(driver, 'Flash this file');
    await checkScreen(`flash-file-${theme}`, '/', atHeading('Flash this file'));
    await click(driver, 'Flash now');
    await waitForHeading(driver, 'Flash complete');
    await checkScreen(`flash-complete-${theme}`, '/', atHeading('Flash complete'));
    await click(driver, 'Close');
    await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/', TIMEOUT);
    await sim.run(`unplug ${bootloader}`);

    // A bootloader that refuses every write: the wizard's failure screen.
    bootloader = await sim.run('plug 16c0:0478');
    await sim.run(`halfkay ${bootloader} fail-writes 100000`);
    await click(driver, 'Flash');
    await driver.wait(until.elementLocated(By.css('.flash-screen h1')), TIMEOUT);
    await prepare();
    await click(driver, 'Flash now');
    await waitForHeading(driver, "Flashing didn't finish");
    await checkScreen(`flash-failed-${theme}`, '/', atHeading("Flashing didn't finish"));
    // Leaving the page lets go of the keyboard, so the next run's keyboard connects.
    await click(driver, 'Keyboards');
    await sim.run(`unplug ${bootloader}`);

    // A live keyboard that recorded a freeze: the notice over the keyboards page, then saved away.
    const frozen = await sim.run('plug 1978 PICTURES-F');
    await sim.run(`freeze ${frozen} 2`);
    await click(driver, 'Connect');
    await driver.wait(until.elementLocated(By.css('aside.freeze-notice')), TIMEOUT);
    await checkScreen(`freeze-notice-${theme}`, '/', async (page) => {
      await page.locator('aside.freeze-notice').waitFor();
    });
    await click(driver, 'Save the report');
    await driver.wait(() => driver.executeScript("return document.querySelector('aside.freeze-notice') === null;"), 60000);
    await sim.run(`unplug ${frozen}`);
    await driver.wait(() => driver.executeScript(
      "return document.evaluate(\"count(//button[normalize-space()='Connected'])\", document, null, XPathResult.NUMBER_TYPE, null).numberValue === 0;",
    ), TIMEOUT);

    // The battery pages with nothing recorded, opened by their address: only a live wireless
    // keyboard leads there from the settings.
    await driver.get('app://localhost/battery');
    await driver.wait(until.elementLocated(By.css('.battery-hint')), TIMEOUT);
    await checkScreen(`battery-${theme}`, '/battery', async (page) => {
      await page.locator('.battery-hint').first().waitFor();
    });
    await click(driver, 'Sessions');
    await driver.wait(until.elementLocated(By.xpath("//*[normalize-space()='No sessions recorded yet.']")), TIMEOUT);
    await checkScreen(`battery-sessions-${theme}`, '/battery/sessions', async (page) => {
      await page.getByText('No sessions recorded yet.').waitFor();
    });

    // A wireless Corvane recorded from the settings' way in: the live page with its first samples.
    // The halves report the same charge all along, so the charts' lines lie flat whatever the count.
    await click(driver, 'Keyboards');
    const recorded = await sim.run('plug 1978 PICTURES-B');
    await click(driver, 'Connect');
    await driver.wait(until.elementLocated(byText('Connected')), TIMEOUT);
    await click(driver, 'Settings');
    await click(driver, 'Battery telemetry');
    await click(driver, 'Start recording');
    const samples = By.xpath("//div[@class='battery-tile'][dt='Samples']//span[@class='battery-tile-value']");
    await driver.wait(async () => Number(await (await driver.findElement(samples)).getText()) >= 3, TIMEOUT);
    const charted = async (page) => {
      await page.locator('.battery-charts').waitFor();
    };
    await checkScreen(`battery-recording-${theme}`, '/battery', charted);
    await checkScreen(`battery-recording-charts-${theme}`, '/battery', charted, CHARTS);
    // Back at the top: the bar over the page would take the click meant for the button under it.
    await driver.executeScript(STILL_PAGE);
    await click(driver, 'Stop recording');
    await driver.wait(until.elementTextIs(await driver.findElement(By.css('.battery-state')), 'Stopped'), TIMEOUT);

    // The finished session opened from the list: its statistics and its charts.
    await click(driver, 'Sessions');
    await (await driver.wait(until.elementLocated(By.css('a.battery-session-title')), TIMEOUT)).click();
    const session = await (await driver.wait(until.elementLocated(By.css('.battery-session-head')), TIMEOUT)).getAttribute('data-session');
    await driver.wait(until.elementLocated(By.css('.battery-charts')), TIMEOUT);
    const route = `/battery/sessions/${encodeURIComponent(session)}`;
    await checkScreen(`battery-session-${theme}`, route, charted);
    await checkScreen(`battery-session-charts-${theme}`, route, charted, CHARTS);
    await driver.executeScript(STILL_PAGE);
    // Deleted again, so the next run's battery pages start with nothing recorded.
    await click(driver, 'Delete');
    await click(driver, 'Delete');
    await driver.wait(until.elementLocated(By.xpath("//*[normalize-space()='No sessions recorded yet.']")), TIMEOUT);
    // Without a live keyboard the bar leads to the keyboards again.
    await sim.run(`unplug ${recorded}`);
    await driver.wait(until.elementLocated(byText('Keyboards')), TIMEOUT);

    // A wireless Corvane whose radio runs an older version than the release server's: the corner
    // notice offers the server's. The keyboards before it report a newer radio and are offered none.
    await click(driver, 'Keyboards');
    const wireless = await sim.run('plug 1978 PICTURES-R');
    await sim.run(`radio ${wireless} 2.4.0`);
    await click(driver, 'Connect');
    await driver.wait(until.elementLocated(By.css('aside.radio-notice')), TIMEOUT);
    assert.equal(
      await driver.findElement(By.id('radio-notice-title')).getText(),
      `Radio firmware ${RADIO_RELEASE.version} is available`,
    );
    await checkScreen(`radio-notice-${theme}`, '/', async (page) => {
      await page.locator('aside.radio-notice').waitFor();
    });
    await sim.run(`unplug ${wireless}`);
    await driver.wait(() => driver.executeScript(
      "return document.evaluate(\"count(//button[normalize-space()='Connected'])\", document, null, XPathResult.NUMBER_TYPE, null).numberValue === 0;",
    ), TIMEOUT);

    // The program's own check finds a newer release: the settings page offers it, and its dialog
    // shows the version and the release notes.
    await click(driver, 'Settings');
    await driver.wait(async () => new URL(await driver.getCurrentUrl()).pathname === '/settings', TIMEOUT);
    await click(driver, 'Check for updates');
    await (await driver.wait(until.elementLocated(By.css('.update-band button')), TIMEOUT)).click();
    await driver.wait(until.elementLocated(By.css('.update-modal .changelog')), TIMEOUT);
    const current = (await invoke(driver, 'app_version')).value;
    assert.match(await driver.findElement(By.id('update-modal-title')).getText(), /^Tarnell \d+\.\d+\.\d+ is available$/);
    assert.equal(await driver.findElement(By.css('.update-modal .modal-body')).getText(), `You have ${current}.`);
    await checkScreen(`update-dialog-${theme}`, '/settings', async (page) => {
      await page.locator('.update-band button').click();
      await page.locator('.update-modal .changelog').waitFor();
    });
    await click(driver, 'Not now');
    await driver.wait(() => driver.executeScript("return document.getElementById('update-modal-title') === null;"), TIMEOUT);
    // A check that finds nothing newer drops the pending release, so the next run's settings
    // page is pictured as before.
    releases.offerAppRelease(false);
    assert.equal((await invoke(driver, 'check_for_update')).value, null);
    releases.offerAppRelease(true);
  });
}
