// Browser mode in Chromium: a scripted WebHID keyboard read by the codec built for the page.
import assert from "node:assert/strict";
import { test } from "node:test";
import { use_browser } from "./support.mjs";

const open = use_browser();

/** A granted Corvane behind navigator.hid; window.__hid.input() delivers an input report. */
function install_hid() {
  const sent = [];
  const device = {
    vendorId: 0x3297,
    productId: 0x1977,
    productName: "Desk Corvane",
    opened: false,
    oninputreport: null,
    open: async () => void (device.opened = true),
    close: async () => void (device.opened = false),
    sendReport: async (id, data) => void sent.push([id, ...new Uint8Array(data)]),
  };
  const input = (bytes) => device.oninputreport({ data: new DataView(new Uint8Array(bytes).buffer), device });
  window.__hid = { device, sent, input };
  Object.defineProperty(navigator, "hid", {
    value: { getDevices: async () => [device], requestDevice: async () => [], addEventListener() {} },
  });
}

// The page bounds the keyboard's handshake on its own clock, which stands still here: however slow
// the machine, the bound cannot run out while the script answers.
const with_keyboard = { browser_mode: true, init: install_hid, paused_clock: true };

test("a granted keyboard connects over WebHID and its key presses light the drawing", async () => {
  const { page, close } = await open("/", with_keyboard);
  await page.locator(".hero-kicker").waitFor();
  assert.equal(await page.locator(".hero .device-name").textContent(), "Desk Corvane");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.waitForFunction(() => window.__hid.sent.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__hid.sent[0]), [0, 0, ...new Array(31).fill(0)]);
  // "12/ab" and the frame end: the handshake.
  await page.evaluate(() => window.__hid.input([0x00, 0x31, 0x32, 0x2f, 0x61, 0x62, 0xfe]));
  await page.waitForURL((url) => url.pathname === "/layout");
  assert.deepEqual(await page.evaluate(() => window.__hid.sent.map((r) => r.slice(0, 3))), [
    [0, 0, 0],
    [0, 1, 0],
    [0, 0xfe, 0],
  ]);
  await page.locator("svg.keyboard").waitFor();
  assert.equal(await page.locator("svg.keyboard g.key").count(), 52);
  await page.evaluate(() => window.__hid.input([0x06, 0x04, 0x00]));
  await page.locator('g.key[data-index="3"].is-pressed').waitFor();
  await close();
});

test("the flash page opened from the top bar says flashing needs the desktop app", async () => {
  const { page, close } = await open("/", with_keyboard);
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.waitForFunction(() => window.__hid.sent.length === 1);
  await page.evaluate(() => window.__hid.input([0x00, 0x31, 0x32, 0x2f, 0x61, 0x62, 0xfe]));
  await page.waitForURL((url) => url.pathname === "/layout");
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Flash", exact: true }).click();
  await page.waitForURL((url) => url.pathname === "/flash");
  await page.getByRole("heading", { name: "Flashing needs the desktop app." }).waitFor();
  assert.equal(await page.getByText("No keyboard chosen").count(), 0);
  assert.equal(await page.getByText("Pick the keyboard you want to flash from the keyboards list.").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Back to keyboards" }).count(), 0);
  assert.equal(await page.evaluate(() => window.__hid.device.opened), true, "the keyboard stays connected");
  await close();
});

test("the settings page names the version from the interface's copy of the configuration", async () => {
  const { page, errors, close } = await open("/settings", { browser_mode: true });
  await page.getByRole("button", { name: "Version 2.1.1" }).waitFor();
  await page.getByText("Browser version").waitFor();
  assert.deepEqual(errors, []);
  await close();
});
