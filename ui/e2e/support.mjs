// What the browser tests share: a static server for the built interface, Debian's Chromium, and a
// scripted fake of the desktop shell's window object injected before the page's own code runs.
import { createReadStream, existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

import { first_start_settings } from "./settings_fixture.mjs";

const DIST = resolve(import.meta.dirname, "../dist");

// The names the real shell answers: the program's commands and the shell's own services.
const CONTRACT = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../docs/bridge-contract.json"), "utf8"));
const ENTRIES = { ...CONTRACT.commands, ...CONTRACT.services };
const KNOWN = Object.keys(ENTRIES);
/** The names whose real answer may be null, the one answer a script can leave out. */
const MAY_BE_NULL = KNOWN.filter((name) => {
  const { answer } = ENTRIES[name];
  return answer === "null" || (typeof answer === "object" && answer !== null && "nullable" in answer);
});

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".json": "application/json",
  ".wasm": "application/wasm",
};

/** Serves ui/dist on a free loopback port; unknown paths get index.html, as the router expects. */
export async function serve_dist() {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("ui/dist is missing: run `npm run build` first");
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) file = join(DIST, "index.html");
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(response);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((done) => server.close(done)) };
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

/** Runs in the page before its code: installs window.__fake and, unless in browser mode, the shell. */
function install_fake(config) {
  const fake = { answers: config.answers, calls: [], handlers: {}, held: {} };
  window.__fake = fake;
  fake.emit = (name, payload) => {
    for (const handler of fake.handlers[name] ?? []) handler({ event: name, payload });
  };
  fake.release = (cmd, value) => {
    const waiting = fake.held[cmd] ?? [];
    delete fake.held[cmd];
    for (const resolve of waiting) resolve(value);
  };
  if (config.browser) return;
  window.__TARNELL__ = {
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      // As the real shell: a name nobody serves is refused, whatever a test scripted for it.
      if (!config.known.includes(cmd)) return Promise.reject(`Command ${cmd} not found`);
      const answer = fake.answers[cmd] ?? (config.may_be_null.includes(cmd) ? { value: null } : undefined);
      // The real program never answers null where the contract promises a record: a test that
      // calls such a command scripts its answer.
      if (answer === undefined) return Promise.reject(`no answer scripted for ${cmd}`);
      if (answer.hold) return new Promise((resolve) => (fake.held[cmd] ??= []).push(resolve));
      if ("reject" in answer) return Promise.reject(answer.reject);
      return Promise.resolve(structuredClone(answer.value));
    },
    listen(event, handler) {
      (fake.handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  };
}

export const battery = {
  keyboard: null,
  left: null,
  right: null,
  charge_unstable: false,
  left_charging: null,
  right_charging: null,
};

export function device(id, over = {}) {
  return {
    id,
    model: "Corvane",
    kind: "Keyboard",
    friendly_name: "Corvane",
    vid: 0x3297,
    pid: 0x1977,
    serial: "L1/x",
    port: "1-2",
    transport: id.startsWith("ble:") ? "Ble" : "Usb",
    presence: "Connected",
    battery,
    bond: null,
    ...over,
  };
}

/** The program's answer to `list_devices`: the devices in the order of their ids compared as text. */
export const listing = (...devices) => ({ value: [...devices].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)) });

// Update checks stay off unless a test asks: an unset choice shows the first-run question over every page.
export const settings = (over = {}) => first_start_settings({ update_check: false, ...over });

export const disconnected = {
  status: "Disconnected",
  device: null,
  handshake: null,
  layer: null,
  error: null,
  trrs: null,
};

export const ready = (d) => ({
  ...disconnected,
  status: "Ready",
  device: d,
  handshake: { layout_id: "LAYOUT", revision_id: "REV", protocol_version: null },
});

export const log_entry = (seq, level = "Info", over = {}) => ({
  seq,
  at_ms: 1_700_000_000_000 + seq * 1000,
  level,
  target: "tarnell::app",
  message: `entry ${seq}`,
  detail: null,
  device: null,
  ...over,
});

const default_answers = () => ({
  get_settings: { value: settings() },
  get_connection: { value: disconnected },
  disconnect_device: { value: disconnected },
  list_devices: { value: [] },
  get_flash: { value: { state: "SelectingFirmware", firmware: null, revision: 1 } },
  list_apps: { value: [] },
  get_active_app: { value: { app: null, tracking: { Unavailable: { reason: "test" } } } },
  get_logs: { value: { started_ms: Date.now(), entries: [] } },
  get_heatmap: { value: { enabled: false, heatmap: { layers: [] } } },
  app_version: { value: "2.1.1" },
  get_startup: { value: { at_login: false, minimized: false, tray: true } },
  list_running_apps: { value: [] },
  battery_live: { value: { status: { session: null, recording: false, error: null }, samples: [] } },
  battery_sessions: { value: [] },
});

const CLOCK_START = new Date(2026, 2, 7, 9, 0).getTime();

/**
 * Opens the interface at `path` in a fresh context. `answers` replace the default command answers
 * ({value}, {reject} or {hold: true}); `browser` leaves the shell out; `clock` installs the page clock,
 * lets the page load on it and pauses it a minute on, past the bounds the page set while loading;
 * `paused_clock` pauses it at its start before the page's first script, so that none of the page's
 * bounds runs out, however slow the machine, unless the test moves the clock; `init` is a further
 * script run before the page's own (a fake WebHID, for example); `routes` is
 * given the browser context before the page loads, to hold or change its requests, and `wait_until`
 * is when the page counts as opened (a held request delays "load").
 */
export async function open_page(
  browser,
  base,
  path,
  { answers = {}, browser_mode = false, clock = false, paused_clock = false, context = {}, init = null, routes = null, wait_until = "load" } = {},
) {
  if (clock && paused_clock) throw new Error("`clock` moves the clock past the page's bounds, `paused_clock` keeps it still: ask for one");
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 800 }, ...context });
  if (routes !== null) await routes(ctx);
  if (paused_clock) {
    // Set while the context has no page: a page's running clock could pass the start before the
    // pause reached it, and pausing cannot turn a clock back. Each document replays both steps
    // before its first script.
    await ctx.clock.install({ time: CLOCK_START });
    await ctx.clock.pauseAt(CLOCK_START);
  }
  const page = await ctx.newPage();
  // Generous: the machine may be busy; passing tests do not wait for it.
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript(install_fake, { answers: { ...default_answers(), ...answers }, browser: browser_mode, known: KNOWN, may_be_null: MAY_BE_NULL });
  if (init !== null) await page.addInitScript(init);
  if (clock) await page.clock.install({ time: CLOCK_START });
  await page.goto(base + path, { timeout: 15000, waitUntil: wait_until });
  await page.locator("nav.topbar").waitFor();
  // From here on the page's time moves only when a test runs the clock.
  if (clock) await page.clock.pauseAt(CLOCK_START + 60_000);
  return { page, errors, close: () => ctx.close() };
}

/**
 * One server and one browser for the whole test file, started before its first test and closed
 * after its last; answers `open_page` bound to them.
 */
export function use_browser() {
  let browser;
  let server;
  before(async () => {
    server = await serve_dist();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (path, options) => open_page(browser, server.url, path, options);
}

/** Calls into the fake shell inside the page. */
export const fake = {
  emit: (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
  answer: (page, cmd, answer) => page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [cmd, answer]),
  release: (page, cmd, value) => page.evaluate(([c, v]) => window.__fake.release(c, v), [cmd, value]),
  calls: (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((call) => call.cmd === c), cmd),
  /** The keyboard becomes live as the program reports it: the events, then the record on request. */
  async go_live(page, d) {
    await fake.answer(page, "get_connection", { value: ready(d) });
    await fake.emit(page, "connection-event", { Opened: d });
    await fake.emit(page, "connection-event", {
      Handshake: { layout_id: "LAYOUT", revision_id: "REV", protocol_version: null },
    });
  },
  async lose(page, reason = "DeviceLost") {
    await fake.answer(page, "get_connection", { value: { ...disconnected, error: "DeviceNotFound" } });
    await fake.emit(page, "connection-event", { Closed: { reason } });
  },
};
