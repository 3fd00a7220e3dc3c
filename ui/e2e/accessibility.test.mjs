// Every page of the interface, in both themes, checked with axe-core: no serious or critical
// violation (contrast, names, roles, labels) may reach a release.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { layout_of, metadata } from "./layout_fixture.mjs";
import { recording, samples, session, SUMMARIES } from "./battery_fixture.mjs";
import { battery, device, fake, log_entry, ready, settings, use_browser } from "./support.mjs";

const open = use_browser();
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

const usb = device("usb:1");
const wireless = device("usb:w", {
  model: "WirelessCorvane",
  pid: 0x1978,
  battery: { ...battery, left: 12, right: 80, right_charging: true },
});
/** A live wireless Corvane with the two-layer fixture layout, heatmap counts as given. */
const live = (heatmap) => ({
  get_connection: { value: { ...ready(wireless), layer: 0, trrs: false } },
  get_layout: { value: layout_of(76) },
  get_metadata: { value: metadata },
  get_heatmap: { value: heatmap },
});
const apps = [
  { id: "vscode", name: "Visual Studio Code", icon: null, startup_wm_class: null },
  { id: "firefox", name: "Firefox", icon: null, startup_wm_class: null },
];
const counts = { layers: [[40, 3, 12, 0, 7, 19, 1, 2], [5, 0, 9]] };
// Every level, and enough rows that the list scrolls.
const LEVELS = ["Debug", "Info", "Warn", "Error"];
const logs = Array.from({ length: 60 }, (_, i) =>
  log_entry(i + 1, LEVELS[i % 4], i % 4 === 3 ? { target: "vorn_core::flash::dfu", detail: "pipe error" } : {}),
);

/** A granted Corvane behind navigator.hid, for browser mode's connect screen. */
function one_hid_keyboard() {
  const device = {
    vendorId: 0x3297,
    productId: 0x1977,
    productName: "Desk Corvane",
    opened: false,
    open: async () => {},
    close: async () => {},
    sendReport: async () => {},
  };
  Object.defineProperty(navigator, "hid", {
    value: { getDevices: async () => [device], requestDevice: async () => [], addEventListener() {} },
  });
}

/**
 * axe passes over controls marked inert, but the card's button still says where the keyboard
 * stands ("Connecting…", "Connected"): its label must be as readable as any other.
 */
const readable = (page, selector) => page.locator(selector).evaluate((button) => button.removeAttribute("aria-disabled"));
// A keyboard becoming live moves an opened heatmap to the layout; the bar leads there instead.
const to_heatmap = (page) => page.getByRole("link", { name: "Heatmap" }).click();
const settled_board = "svg.keyboard:not(.is-revealing) g.key .key-legend";

// The flash wizard: a keyboard chosen on the keyboards page, then the flash record as the program sends it.
const halfkay = device("usb:9", { kind: { Bootloader: "Halfkay" } });
const radio_boot = device("usb:w", { model: "WirelessCorvane", pid: 0x0792, kind: { Bootloader: "TindralV2" } });
const firmware = { format: "DfuBinary", source: { File: { name: "corvane.bin" } }, targets: [], bytes: 1024, version: null };
const offer = { device_id: "usb:1", version: "2.4.0", notes: "Better range.", needs_cable: true };
function wizard(target, state, extra = {}, then = async () => {}) {
  return {
    path: "/",
    answers: { list_devices: { value: [target] }, flash_reset: { value: { state: "SelectingFirmware", firmware: null, revision: 2 } }, ...extra },
    setup: async (page) => {
      await page.getByRole("button", { name: "Flash" }).click();
      await page.waitForURL(/\/flash$/);
      if (state !== undefined) await fake.emit(page, "flash-state", { revision: 9, ...state });
      await then(page);
    },
  };
}
const cable_run = {
  plan: "CableBundle",
  steps: [
    { phase: "Connecting", status: "Done" },
    { phase: { Writing: "Right" }, status: "Current" },
  ],
  chips: [{ chip: { Nrf: "Right" }, status: "Running", progress: { phase: "Writing", bytes: 50, total: 100 } }],
  wait: null,
  reverts: [],
  force: false,
  outcome: null,
};
const update = { version: "2.2.0", currentVersion: "2.1.1", notes: "## Fixed\n\n- A crash when **pairing**." };

/**
 * The pages. `ready` (and `also`, when given) are selectors that show the page is drawn; `setup`
 * runs after the page opened (events from the program, clicks) and before the wait for them.
 */
const CASES = [
  { name: "keyboards, looking", path: "/", ready: ".kb-looking .looking .spinner" },
  {
    name: "keyboards, one listed",
    path: "/",
    setup: (page) => fake.emit(page, "device-event", { Connected: usb }),
    ready: '.board[data-id="usb:1"] .btn-primary',
  },
  {
    name: "keyboards, one connected",
    path: "/",
    setup: async (page) => {
      await fake.emit(page, "device-event", { Connected: usb });
      await fake.go_live(page, usb);
      await readable(page, ".btn-primary.is-done");
    },
    ready: '.board[data-id="usb:1"] .btn-primary.is-done',
  },
  {
    name: "keyboards, connecting",
    path: "/",
    answers: { connect_device: { hold: true } },
    setup: async (page) => {
      await fake.emit(page, "device-event", { Connected: usb });
      await page.getByRole("button", { name: "Connect" }).click();
      await readable(page, ".btn-primary.is-busy");
    },
    ready: '.board[data-id="usb:1"] .btn-primary.is-busy',
  },
  {
    name: "keyboards, connect failed",
    path: "/",
    answers: { connect_device: { reject: "The keyboard did not answer." } },
    setup: async (page) => {
      await fake.emit(page, "device-event", { Connected: usb });
      await page.getByRole("button", { name: "Connect" }).click();
    },
    ready: ".board-note.is-alert .text-link",
  },
  {
    name: "keyboards, listing failed",
    path: "/",
    answers: { list_devices: { reject: "no registry" } },
    ready: ".looking.is-alert",
  },
  { name: "live layout", path: "/layout", answers: live({ enabled: false, heatmap: counts }), ready: settled_board },
  {
    name: "heatmap, recording with counts",
    path: "/layout",
    answers: live({ enabled: true, heatmap: counts }),
    setup: to_heatmap,
    ready: ".heat-insights",
    also: settled_board,
  },
  {
    name: "heatmap, introduction",
    path: "/layout",
    answers: live({ enabled: false, heatmap: { layers: [] } }),
    setup: to_heatmap,
    ready: ".heat-intro .modal",
    also: settled_board,
  },
  {
    name: "sign-in",
    path: "/layout",
    answers: {
      ...live({ enabled: false, heatmap: { layers: [] } }),
      get_layout: { reject: "This layout is private. Sign in to Pellum to see its legends." },
    },
    ready: ".pellum-sign-in input",
  },
  {
    name: "sign-in, code refused",
    path: "/layout",
    answers: {
      ...live({ enabled: false, heatmap: { layers: [] } }),
      get_layout: { reject: "This layout is private. Sign in to Pellum to see its legends." },
      pellum_sign_in: { reject: "Pellum didn't accept that code. Get a new one and try again." },
    },
    setup: async (page) => {
      await page.getByLabel("Pellum sign-in code").fill("horse");
      await page.getByRole("button", { name: "Sign in" }).click();
    },
    ready: ".pellum-sign-in-error",
  },
  {
    name: "logs sheet",
    path: "/",
    answers: { get_logs: { value: { started_ms: 0, entries: logs } } },
    setup: async (page) => {
      await fake.emit(page, "log-entry", log_entry(61, "Warn"));
      await page.locator(".logs-button").click();
      await page.getByRole("button", { name: "Problems" }).waitFor();
      // The sheet slides in and the newest row fades: both end before the check.
      await page.waitForFunction(() => getComputedStyle(document.querySelector("#logs")).transform === "none");
      await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.animationName === "log-new").map((a) => a.finished)));
    },
    ready: "#log-entry-61",
  },
  {
    name: "settings, every section",
    path: "/settings",
    answers: {
      ...live({ enabled: false, heatmap: { layers: [] } }),
      get_settings: { value: settings({ pellum_staging: true }) },
      get_startup: { value: { at_login: true, minimized: false, tray: true } },
      pellum_account: { value: { name: "ada" } },
      get_pending_update: { value: { version: "2.2.0", currentVersion: "2.1.1", notes: null } },
    },
    setup: (page) => page.getByRole("button", { name: "Clear…" }).click(),
    ready: ".clear-confirm",
    also: "#settings-battery",
  },
  {
    name: "settings, check failed",
    path: "/settings",
    answers: { check_for_update: { reject: "offline" } },
    setup: (page) => page.getByRole("button", { name: "Check for updates" }).click(),
    ready: ".identity-status.is-alert",
  },
  { name: "flash, no keyboard", path: "/flash", ready: "main h1" },
  {
    name: "flash, choose a firmware",
    ...wizard(radio_boot, undefined, {
      flash_check_pellum: { value: { layout_id: "L", revision_id: "R", title: "Travel", created_at: "2026-03-07" } },
    }),
    ready: ".page-notice .button-primary",
    also: ".radio-fetch .text-link",
  },
  { name: "flash, file ready", ...wizard(halfkay, { state: "SelectingFirmware", firmware }), ready: "[data-screen='2'] .button-primary" },
  { name: "flash, reset button", ...wizard(halfkay, { state: { WaitingForBootloader: { target: usb } }, firmware }), ready: "img.reset-picture" },
  {
    name: "flash, waiting for reset mode",
    ...wizard(halfkay, { state: { WaitingForBootloader: { target: usb } }, firmware }, {}, (page) =>
      fake.emit(page, "device-event", { Disconnected: "usb:9" }),
    ),
    ready: "[data-screen='4'] h1",
  },
  { name: "flash, updating", ...wizard(radio_boot, { state: { Updating: { device: radio_boot, run: cable_run } }, firmware }), ready: "[role='progressbar']" },
  { name: "flash, complete", ...wizard(halfkay, { state: "Complete", firmware }), ready: "[data-screen='6'] h1" },
  { name: "flash, failed", ...wizard(halfkay, { state: { Failed: { error: "gone", kind: "Disconnected" } }, firmware }), ready: "[data-screen='7'] .text-link" },
  {
    name: "notices: freeze and radio",
    path: "/settings",
    answers: {
      list_devices: { value: [usb] },
      get_connection: { value: ready(usb) },
      get_freeze_notice: { value: { device_id: "usb:1", freezes: 1 } },
      get_radio_offer: { value: offer },
      last_radio_offer: { value: offer },
    },
    setup: (page) => page.getByRole("button", { name: "Release notes" }).click(),
    ready: ".freeze-notice .button-primary",
    also: ".radio-notice .changelog",
  },
  { name: "first-run question", path: "/", answers: { get_settings: { value: settings({ update_check: null }) } }, ready: ".modal .button-primary" },
  {
    name: "update dialog",
    path: "/",
    answers: { get_settings: { value: settings({ update_check: true }) }, check_for_update: { value: update }, get_pending_update: { value: update } },
    ready: ".update-modal .changelog",
  },
  {
    name: "smart layers, choosing an application",
    path: "/smart-layers",
    answers: {
      ...live({ enabled: false, heatmap: { layers: [] } }),
      list_apps: { value: apps },
      get_active_app: { value: { app: "firefox", tracking: { Active: { backend: "X11" } } } },
      get_settings: { value: settings({ smart_layers: { enabled: true, links: [{ layer: 1, app: "firefox", name: "Firefox" }, { layer: 0, app: "x", name: "" }] } }) },
    },
    setup: (page) => page.getByRole("button", { name: "Application" }).click(),
    ready: ".smart-menu .smart-option",
    also: ".smart-link.is-active",
  },
  {
    name: "smart layers, choosing a layer, tracking unavailable",
    path: "/smart-layers",
    answers: live({ enabled: false, heatmap: { layers: [] } }),
    setup: (page) => page.getByRole("button", { name: "Layer" }).click(),
    ready: ".smart-menu .chip-index",
    also: ".smart-notice",
  },
  {
    name: "battery, recording",
    path: "/battery",
    answers: { ...live({ enabled: false, heatmap: { layers: [] } }), battery_live: { value: recording("s3", samples(400, Date.now() - 400_000)) } },
    ready: "svg.battery-chart-svg .battery-line",
  },
  { name: "battery, nothing to record", path: "/battery", answers: { battery_start: { reject: "No keyboard connected" } }, ready: ".battery-hint" },
  {
    name: "battery sessions, deleting",
    path: "/battery/sessions",
    answers: { battery_sessions: { value: SUMMARIES } },
    setup: (page) => page.locator(".battery-session-card").first().getByRole("button", { name: "Delete" }).click(),
    ready: ".battery-ask",
  },
  {
    name: "battery session",
    path: "/battery/sessions/s1",
    answers: { battery_session: { value: { session: session("s1", { endedAt: Date.now() }), samples: samples(900) } } },
    ready: ".battery-pager",
    also: "svg.battery-chart-svg",
  },
  { name: "battery statistics", path: "/battery/stats", answers: { battery_sessions: { value: SUMMARIES } }, ready: ".battery-table" },
  { name: "not found", path: "/nope", ready: "main h1" },
  { name: "browser mode, nothing paired", path: "/", browser_mode: true, ready: ".connect-screen .status" },
  { name: "browser mode, one keyboard", path: "/", browser_mode: true, init: one_hid_keyboard, ready: ".hero .device-name" },
];

/** The serious and critical violations of the whole document, one line per rule and node. */
async function serious_violations(page) {
  await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        id: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target.join(" "), summary: n.failureSummary })),
      }));
  });
  return found.flatMap((v) =>
    v.nodes.map((n) => `${v.id} (${v.impact}) ${n.target}: ${v.help}\n    ${n.summary.replace(/\n/g, "\n    ")}`),
  );
}

for (const theme of ["light", "dark"]) {
  describe(`axe, ${theme} theme`, () => {
    for (const c of CASES) {
      test(c.name, { timeout: 60_000 }, async () => {
        // The desktop takes the theme from the settings, browser mode from the system preference.
        const stored = c.answers?.get_settings?.value;
        const answers = { ...c.answers, get_settings: { value: { ...(stored ?? settings()), theme } } };
        const { page, close } = await open(c.path, {
          answers,
          browser_mode: c.browser_mode ?? false,
          init: c.init ?? null,
          context: { colorScheme: theme, reducedMotion: "reduce" },
        });
        await page.waitForFunction((want) => document.documentElement.dataset.theme === want, theme);
        await c.setup?.(page);
        await page.locator(c.ready).first().waitFor();
        if (c.also) await page.locator(c.also).first().waitFor();
        const lines = await serious_violations(page);
        await close();
        assert.deepEqual(lines, [], `${c.name} (${theme}):\n  ${lines.join("\n  ")}`);
      });
    }
  });
}
