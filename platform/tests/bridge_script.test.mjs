// The page side of the bridge (src/bridge.js) in a fake window: calls, answers, events.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const script = readFileSync(new URL('../src/bridge.js', import.meta.url), 'utf8');

function page(url = 'app://localhost/index.html') {
  const posted = [];
  const window = {
    location: new URL(url),
    webkit: { messageHandlers: { tarnell: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
  };
  window.window = window;
  const context = vm.createContext(window);
  context.console = { error: () => {} };
  vm.runInContext(script, context);
  return { window, posted, shell: window.__TARNELL__ };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('calls carry increasing ids and settle with the answer or the error text', async () => {
  const { shell, posted } = page();
  const first = shell.invoke('get_settings');
  const second = shell.invoke('set_tray', { enabled: true });
  assert.deepEqual(posted, [
    { id: 1, cmd: 'get_settings', args: {} },
    { id: 2, cmd: 'set_tray', args: { enabled: true } },
  ]);
  shell.__resolve(2, false, 'invalid args');
  shell.__resolve(1, true, { tray: null });
  shell.__resolve(1, true, 'a second answer is ignored');
  assert.deepEqual(await first, { tray: null });
  await assert.rejects(second, (error) => error === 'invalid args');
});

test('byte buffers travel as a list of bytes', () => {
  const { shell, posted } = page();
  shell.invoke('put_blob', new Uint8Array([0, 127, 255]));
  shell.invoke('put_blob', new Uint8Array([9, 8, 7, 6]).subarray(1, 3));
  assert.deepEqual(posted.map((message) => [message.bytes, message.args]), [
    [[0, 127, 255], undefined],
    [[8, 7], undefined],
  ]);
});

test('one program listener per event, released with the last handler', async () => {
  const { shell, posted } = page();
  const seen = [];
  const listening = shell.listen('log-entry', (event) => seen.push(['a', event.payload]));
  await settle();
  assert.deepEqual(posted.at(-1), { id: 1, cmd: 'plugin:event|listen', args: { event: 'log-entry' } });
  shell.__resolve(1, true, null);
  const stopA = await listening;
  const stopB = await shell.listen('log-entry', () => {
    throw new Error('a failing handler does not stop the others');
  });
  const stopC = await shell.listen('log-entry', (event) => seen.push(['c', event.payload]));
  assert.equal(posted.length, 1);

  shell.__emit('log-entry', 1);
  shell.__emit('other', 2);
  assert.deepEqual(seen, [['a', 1], ['c', 1]]);

  stopA();
  stopA();
  stopB();
  assert.equal(posted.length, 1);
  stopC();
  assert.deepEqual(posted.at(-1), { id: 2, cmd: 'plugin:event|unlisten', args: { event: 'log-entry' } });
  shell.__emit('log-entry', 3);
  assert.equal(seen.length, 2);
});

test('a refused listen leaves no handler behind', async () => {
  const { shell, posted } = page();
  const seen = [];
  const listening = shell.listen('nope', (event) => seen.push(event));
  await settle();
  shell.__resolve(posted[0].id, false, 'Command plugin:event|listen not allowed');
  await assert.rejects(listening);
  shell.__emit('nope', 1);
  assert.deepEqual(seen, []);
});

test('only the embedded origin gets the bridge, and the page cannot replace it', () => {
  assert.equal(page('https://example.com/').shell, undefined);
  assert.equal(page('app://elsewhere/index.html').shell, undefined);
  const { window, shell } = page();
  assert.throws(() => {
    'use strict';
    window.__TARNELL__ = {};
  });
  assert.equal(window.__TARNELL__, shell);
  assert.equal(shell.convertFileSrc('/home/u/a b.png'), 'asset://localhost/%2Fhome%2Fu%2Fa%20b.png');
});

test('subscriptions use the shell services of the bridge contract with their keys', async () => {
  const contract = JSON.parse(readFileSync(new URL('../../docs/bridge-contract.json', import.meta.url), 'utf8'));
  const { shell, posted } = page();
  const listening = shell.listen('flash-state', () => {});
  await settle();
  shell.__resolve(1, true, null);
  (await listening)();
  assert.deepEqual(posted.map((message) => message.cmd), ['plugin:event|listen', 'plugin:event|unlisten']);
  for (const message of posted) {
    assert.deepEqual(Object.keys(message.args).sort(), Object.keys(contract.services[message.cmd].args).sort(), message.cmd);
  }
});
