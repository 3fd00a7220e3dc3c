// The simulated keyboards' control socket: one script line at a time, one answer line each.
import { existsSync, mkdtempSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { startProgram } from './harness.mjs';

/** Waits for the program to listen on the socket, then connects. */
export async function connectSim(socketPath, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  while (!existsSync(socketPath)) {
    if (Date.now() > until) throw new Error(`the program never listened on ${socketPath}`);
    await delay(50);
  }
  const socket = net.createConnection(socketPath);
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  socket.setEncoding('utf8');
  let buffered = '';
  const waiting = [];
  socket.on('data', (chunk) => {
    buffered += chunk;
    let newline;
    while ((newline = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      waiting.shift()?.(line);
    }
  });
  return {
    /** Sends one line and resolves with its answer; an "error …" answer rejects. */
    async run(line) {
      const answer = new Promise((resolve) => waiting.push(resolve));
      socket.write(`${line}\n`);
      const text = await answer;
      if (!text.startsWith('ok')) throw new Error(`${line}: ${text}`);
      return text.slice(3);
    },
    close() {
      socket.destroy();
    },
  };
}

/** Makes the page keep every payload of the named events in window.__events[name]. */
export async function recordEvents(driver, names) {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const names = arguments[0];
    window.__events = window.__events || {};
    // Recording again starts the lists afresh; a second listener would hear every event twice.
    window.__recorded = window.__recorded || new Set();
    Promise.all(names.map((name) => {
      window.__events[name] = [];
      if (window.__recorded.has(name)) return undefined;
      window.__recorded.add(name);
      return window.__TARNELL__.listen(name, (event) => window.__events[name].push(event.payload));
    })).then(() => done());
  `, names);
}

/** Waits until the page has recorded an event of that name that passes the check; returns it. */
export async function waitForEvent(driver, name, check, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const events = await driver.executeScript('return (window.__events || {})[arguments[0]] || [];', name);
    const found = events.find(check);
    if (found !== undefined) return found;
    if (Date.now() > until) throw new Error(`no matching ${name} arrived; heard ${JSON.stringify(events)}`);
    await delay(50);
  }
}

/**
 * Starts the program on simulated keyboards and connects to their control socket; `options` are
 * startProgram's others (`settings`).
 */
export async function startSimulatedProgram(env = {}, options = {}) {
  const socketPath = path.join(mkdtempSync(path.join(os.tmpdir(), 'tarnell-sim-')), 'sim.sock');
  const program = await startProgram({ ...options, env: { TLX_SIM_SOCKET: socketPath, ...env } });
  try {
    return { program, sim: await connectSim(socketPath) };
  } catch (error) {
    await program.stop();
    throw error;
  }
}
