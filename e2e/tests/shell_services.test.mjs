// The shell's own page services in the real window: the links a person clicks reach the desktop's
// handler for their address (here one the test registers in its own XDG folders), an address
// outside the opener's scope never does, and the pin button keeps the window above the others.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { invoke } from '../lib/harness.mjs';
import { startSimulatedProgram } from '../lib/sim.mjs';

const run = promisify(execFile);
const TIMEOUT = 15000;

let folders;
let opened;
let program;
let sim;

/** XDG folders whose default handler for web, mail and ftp addresses writes each address to a file. */
function handlerFolders() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'tarnell-opener-'));
  const config = path.join(root, 'config');
  const applications = path.join(root, 'data', 'applications');
  mkdirSync(path.join(config, 'io.brivane.tarnell'), { recursive: true });
  mkdirSync(applications, { recursive: true });
  writeFileSync(path.join(config, 'io.brivane.tarnell', 'settings.json'), JSON.stringify({ update_check: false }));
  const log = path.join(root, 'opened.txt');
  const script = path.join(root, 'opened.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  // ftp has a handler too, so that only the program's own refusal can keep such an address from it.
  writeFileSync(path.join(applications, 'tarnell-e2e-opener.desktop'), [
    '[Desktop Entry]',
    'Type=Application',
    'Name=Opened addresses',
    `Exec=${script} %u`,
    'MimeType=x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/ftp;',
    'NoDisplay=true',
    '',
  ].join('\n'));
  writeFileSync(path.join(config, 'mimeapps.list'), [
    '[Default Applications]',
    ...['https', 'mailto', 'ftp'].map((scheme) => `x-scheme-handler/${scheme}=tarnell-e2e-opener.desktop`),
    '',
  ].join('\n'));
  return { root, config, data: path.join(root, 'data'), log };
}

function openedAddresses() {
  return existsSync(folders.log) ? readFileSync(folders.log, 'utf8').split('\n').filter(Boolean) : [];
}

async function waitForAddress(address) {
  const until = Date.now() + TIMEOUT;
  while (!openedAddresses().includes(address)) {
    if (Date.now() > until) throw new Error(`${address} never reached the handler; it had ${JSON.stringify(openedAddresses())}`);
    await delay(50);
  }
}

/** Clicks the element once it is shown and can take the click (a sheet may still be sliding in). */
async function click(driver, locator) {
  await driver.wait(async () => {
    try {
      await driver.findElement(locator).click();
      return true;
    } catch (error) {
      if (error.name === 'NoSuchElementError' || error.name === 'ElementNotInteractableError'
        || error.name === 'ElementClickInterceptedError') return false;
      throw error;
    }
  }, TIMEOUT, `${locator} takes a click`);
}

before(async () => {
  folders = handlerFolders();
  ({ program, sim } = await startSimulatedProgram(
    { XDG_CONFIG_HOME: folders.config, XDG_DATA_HOME: folders.data },
    { settings: null },
  ));
  await program.driver.wait(until.elementLocated(By.css('.logs-button')), TIMEOUT);
});

after(async () => {
  sim?.close();
  await program?.stop();
  if (folders) rmSync(folders.root, { recursive: true, force: true });
});

test('Edit and the logs mail link open in the desktop handler; an address outside the scope does not', async () => {
  const { driver } = program;
  for (const [url, refusal] of [
    [{ url: 'ftp://example.org/firmware.bin' }, 'Not allowed to open url ftp://example.org/firmware.bin'],
    [{ url: 'https://example.org/', with: 'sh' }, 'Not allowed to open url https://example.org/ with sh'],
  ]) {
    assert.deepEqual(await invoke(driver, 'plugin:opener|open_url', url), { error: refusal });
  }

  await sim.run('plug 1977 E2E-OPEN');
  await click(driver, By.xpath("//button[normalize-space()='Connect']"));
  await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='Connected']")), TIMEOUT);
  // Away from the keyboards page the top bar offers the live keyboard's tabs.
  await click(driver, By.xpath("//nav[contains(@class,'topbar')]//a[normalize-space()='Settings']"));
  await click(driver, By.xpath("//nav[contains(@class,'topbar')]//button[normalize-space()='Edit']"));
  await waitForAddress('https://configure.pellum.brivane.io/corvane/layouts/sim01/rev01/0');

  await click(driver, By.css('.logs-button'));
  await click(driver, By.css('.sheet-foot a'));
  await waitForAddress('mailto:support@brivane.com');

  // Both refusals came before the clicks, whose addresses have arrived: nothing else ever will.
  assert.deepEqual(openedAddresses(), ['https://configure.pellum.brivane.io/corvane/layouts/sim01/rev01/0', 'mailto:support@brivane.com']);
});

async function windowState(windowId) {
  const { stdout } = await run('xprop', ['-id', windowId, '_NET_WM_STATE'], { env: program.env });
  return stdout;
}

test('the pin button keeps the window above the others until it is pressed again', async () => {
  const { driver } = program;
  const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tarnell$'], { env: program.env, timeout: TIMEOUT });
  const windowId = stdout.trim().split('\n')[0];
  assert.doesNotMatch(await windowState(windowId), /_NET_WM_STATE_ABOVE/);

  await click(driver, By.css('button[aria-label="Keep window in front"]'));
  await driver.wait(async () => /_NET_WM_STATE_ABOVE/.test(await windowState(windowId)), TIMEOUT, 'the window is kept above');

  await click(driver, By.css('button[aria-label="Unpin from front"]'));
  await driver.wait(async () => !/_NET_WM_STATE_ABOVE/.test(await windowState(windowId)), TIMEOUT, 'the window is no longer kept above');
});
