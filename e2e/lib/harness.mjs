// Starts the real program under WebKitWebDriver in the current X display (xvfb-run), with a window
// manager, a fresh set of XDG folders, and automation allowed for this run only.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { Capabilities, WebDriver, error } from 'selenium-webdriver';
import { HttpClient } from 'selenium-webdriver/http/index.js';

import { LookAgainExecutor } from './look_again.mjs';

export function programPath() {
  const binary = process.env.TARNELL_BINARY;
  if (!binary) throw new Error('TARNELL_BINARY must name the program to test');
  return binary;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url, child, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const response = await fetch(`${url}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await delay(100);
  }
  throw new Error('WebKitWebDriver did not start');
}

// A session bus of the program's own: the program is the one instance of its session, so tests that
// run side by side must not share one.
export async function startSessionBus(children) {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(bus);
  let text = '';
  for await (const chunk of bus.stdout) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  const address = text.trim();
  if (!address) throw new Error('dbus-daemon gave no address');
  return address;
}

// How long a command may wait for the page to load, and for a script in it.
const PAGE_BOUND_MS = 15000;
// At most this many starts are made to get one whose page WebKit holds as loaded.
const STARTS = 3;

/**
 * Starts openbox, WebKitWebDriver and a session on the program, and waits for the program's page to
 * have loaded. Call `stop()` when done.
 *
 * WebKit can go on holding the page of a fresh start as loading after the page has loaded (its load
 * event came and the program saw the load finish); then every command that waits for the page,
 * running a script or loading another page, answers "timeout" when the page-load bound runs out,
 * for as long as the program runs. Seen only on a session's first command. Such a start is ended
 * and made again, and the output says so.
 */
export async function startProgram(options = {}) {
  for (let start = 1; ; ++start) {
    const program = await startOnce(options);
    try {
      await program.driver.executeScript('return document.readyState;');
      return program;
    } catch (failure) {
      await program.stop();
      if (!(failure instanceof error.TimeoutError) || start === STARTS) throw failure;
      console.log(`started the program again: WebKitWebDriver still held its page as loading after ${PAGE_BOUND_MS} ms`);
    }
  }
}

async function startOnce({ args = [], env = {}, settings = { update_check: false } } = {}) {
  if (!process.env.DISPLAY) throw new Error('the end-to-end tests need an X display (run them under xvfb-run)');
  const home = mkdtempSync(path.join(os.tmpdir(), 'tarnell-e2e-'));
  // Update checks stay off unless a test asks (settings: null starts without a settings file):
  // an unset choice puts the first-run question over every page.
  if (settings !== null) {
    const folder = path.join(home, 'config', 'io.brivane.tarnell');
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, 'settings.json'), JSON.stringify(settings));
  }
  const programEnv = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    MESA_SHADER_CACHE_DISABLE: 'true',
    ...env,
  };
  const children = [];
  programEnv.DBUS_SESSION_BUS_ADDRESS = await startSessionBus(children);
  const windowManager = spawn('openbox', [], { env: programEnv, stdio: 'ignore' });
  children.push(windowManager);

  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: programEnv, stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(driverProcess);
  const url = `http://127.0.0.1:${port}`;

  const stopChildren = async () => {
    for (const child of children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await Promise.race([exited, delay(5000)]);
    }
    // The program's web processes may still be ending; a leftover folder in /tmp is no failure.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (error) {
      console.warn(`could not remove ${home}: ${error.message}`);
    }
  };

  let driver;
  try {
    await waitForDriver(url, driverProcess);
    const capabilities = new Capabilities({
      'webkitgtk:browserOptions': { binary: programPath(), args },
    });
    const executor = new LookAgainExecutor(new HttpClient(url), PAGE_BOUND_MS);
    driver = await WebDriver.createSession(executor, capabilities);
    executor.boundByWaitsOf(driver);
    await driver.manage().setTimeouts({ script: PAGE_BOUND_MS, pageLoad: PAGE_BOUND_MS });
  } catch (error) {
    await stopChildren();
    throw error;
  }

  return {
    driver,
    home,
    env: programEnv,
    async stop() {
      try {
        await driver.quit();
      } finally {
        await stopChildren();
      }
    },
  };
}

/** Calls a command through the page's bridge; a refusal answers `{ error }` with its text. */
export function invoke(driver, cmd, args) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TARNELL__.invoke(arguments[0], arguments[1]).then((value) => done({ value }), (error) => done({ error: String(error) }));
  `, cmd, args);
}
