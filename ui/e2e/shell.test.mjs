// The shell in a real browser against a scripted desktop shell: routes, the bar, the route effect,
// the theme and Escape.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { device, disconnected, fake, ready, settings, use_browser } from "./support.mjs";

const open = use_browser();

const path_of = (page) => new URL(page.url()).pathname;
const heading = (page) => page.locator("main h1").textContent();
const tabs = (page) => page.locator("nav.topbar > .tab").allTextContents();
/** Holds the first get_connection, so the page stays where it started until a keyboard is live. */
const held = { get_connection: { hold: true } };
/** A keyboard becomes live; the held first answer then agrees with the events. */
async function live_on(page, d) {
  await fake.go_live(page, d);
  await fake.release(page, "get_connection", ready(d));
  await page.locator("nav.topbar >> text=Disconnect").or(page.locator("nav.topbar >> text=Keyboards")).first().waitFor();
}
/** Waits until the page's path is `want`; fails with the path it stayed on. */
async function path_becomes(page, want) {
  await page.waitForURL((url) => url.pathname === want, { timeout: 8000 }).catch(() => {});
  assert.equal(path_of(page), want);
}

describe("routes", () => {
  test("an unknown path shows Not found and the bar still works", async () => {
    const { page, errors, close } = await open("/nope");
    assert.equal(await heading(page), "Not found");
    await page.getByRole("link", { name: "Settings" }).click();
    await path_becomes(page, "/settings");
    assert.equal(await heading(page), "Settings");
    await page.goBack();
    assert.equal(await heading(page), "Not found");
    assert.deepEqual(errors, []);
    await close();
  });

  test("a battery session path passes its id to the session page", async () => {
    const { page, close } = await open("/battery/sessions/abc");
    assert.equal(await heading(page), "Battery telemetry");
    await page.getByText("Session not found.").waitFor();
    assert.deepEqual(await fake.calls(page, "battery_session"), [{ cmd: "battery_session", args: { id: "abc" } }]);
    await close();
  });
});

describe("route effect", () => {
  test("before the record is loaded the page stays; a keyboard becoming live then moves the heatmap to the layout", async () => {
    const { page, close } = await open("/heatmap", { answers: { get_connection: { hold: true } } });
    assert.deepEqual(await tabs(page), ["Keyboards", "Settings"]);
    assert.equal(path_of(page), "/heatmap");
    await live_on(page, device("usb:1"));
    await path_becomes(page, "/layout");
    assert.deepEqual(await tabs(page), [
      "My Layout", "Heatmap", "Train", "Edit", "Flash", "Smart Layers", "Settings", "Disconnect",
    ]);
    assert.equal(await page.getByRole("link", { name: "My Layout" }).getAttribute("aria-current"), "page");
    await page.getByRole("button", { name: "Edit" }).click();
    await page.getByRole("button", { name: "Keep window in front" }).click();
    await page.getByRole("button", { name: "Unpin from front" }).waitFor();
    assert.deepEqual(
      (await fake.calls(page, "plugin:opener|open_url")).map((call) => call.args.url),
      ["https://configure.pellum.brivane.io/corvane/layouts/LAYOUT/REV/0"],
    );
    assert.deepEqual((await fake.calls(page, "plugin:window|set_always_on_top")).map((call) => call.args), [{ value: true }]);
    await close();
  });

  test("with nothing live the layout page goes home; a keyboard live there leaves the keyboards page as it is", async () => {
    const { page, close } = await open("/layout");
    await path_becomes(page, "/");
    await fake.go_live(page, device("usb:1"));
    await page.waitForFunction(() => document.querySelectorAll("nav.topbar > .tab").length === 2);
    assert.equal(path_of(page), "/");
    assert.deepEqual(await tabs(page), ["Keyboards", "Settings"]);
    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Disconnect" }).waitFor();
    await close();
  });

  test("a USB keyboard lost on the layout is awaited for 2000 ms on the page clock", async () => {
    const usb = device("usb:1");
    const { page, close } = await open("/layout", { clock: true, answers: held });
    await live_on(page, usb);
    await fake.lose(page);
    await page.clock.runFor(1900);
    assert.equal(path_of(page), "/layout");
    await page.clock.runFor(200);
    await path_becomes(page, "/");
    await close();
  });

  test("a USB keyboard that comes back under its id in the wait lands on the flash page", async () => {
    const usb = device("usb:1");
    const { page, close } = await open("/layout", { clock: true, answers: held });
    await live_on(page, usb);
    await fake.lose(page);
    await page.clock.runFor(500);
    await fake.emit(page, "device-event", { Connected: device("usb:1", { kind: { Bootloader: "Halfkay" } }) });
    await path_becomes(page, "/flash");
    await page.clock.runFor(2000);
    assert.equal(path_of(page), "/flash");
    await close();
  });

  test("a Bluetooth keyboard lost on the layout goes home at once", async () => {
    const { page, close } = await open("/layout", { answers: held });
    await live_on(page, device("ble:1", { model: "WirelessCorvane" }));
    await fake.lose(page);
    await path_becomes(page, "/");
    await close();
  });

  test("Disconnect on the settings page ends on the keyboards page", async () => {
    const { page, close } = await open("/settings");
    await fake.go_live(page, device("usb:1"));
    await page.getByRole("button", { name: "Disconnect" }).click();
    await path_becomes(page, "/");
    assert.equal((await fake.calls(page, "disconnect_device")).length, 1);
    await close();
  });

  test("a running flash locks the bar and holds the page on /flash", async () => {
    const usb = device("usb:1");
    const { page, close } = await open("/settings");
    await fake.go_live(page, usb);
    await fake.emit(page, "flash-state", {
      state: { Flashing: { device: usb, progress: { phase: "Writing", bytes: 1, total: 4 } } },
      firmware: null,
      revision: 5,
    });
    await path_becomes(page, "/flash");
    assert.match(await page.locator("nav.topbar").getAttribute("class"), /is-locked/);
    assert.equal(await page.getByRole("link", { name: "Settings" }).getAttribute("aria-disabled"), "true");
    assert.equal(await page.getByRole("button", { name: "Disconnect" }).isDisabled(), true);
    await page.getByRole("link", { name: "Settings" }).click({ force: true });
    assert.equal(path_of(page), "/flash");
    await page.evaluate(() => {
      history.pushState(null, "", "/settings");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await path_becomes(page, "/flash");
    await close();
  });

  test("open-live-view while connecting goes to the layout once live", async () => {
    const usb = device("usb:1");
    const { page, close } = await open("/settings");
    await fake.answer(page, "get_connection", { value: { ...disconnected, status: "Connecting", device: usb } });
    await fake.emit(page, "connection-event", { Opened: usb });
    await fake.emit(page, "open-live-view", null);
    assert.equal(path_of(page), "/settings");
    await fake.go_live(page, usb);
    await path_becomes(page, "/layout");
    await close();
  });
});

describe("theme", () => {
  const theme_of = (page) => page.evaluate(() => document.documentElement.dataset.theme);

  test("a dark system preference, then the settings' theme in desktop mode", async () => {
    const dark = { context: { colorScheme: "dark" } };
    let opened = await open("/", dark);
    assert.equal(await theme_of(opened.page), "dark");
    await opened.close();
    opened = await open("/", { ...dark, answers: { get_settings: { value: settings({ theme: "light" }) } } });
    await opened.page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    await opened.close();
  });

  test("in browser mode storage decides, and nothing is sent or logged", async () => {
    const { page, errors, close } = await open("/", {
      browser_mode: true,
      context: { colorScheme: "dark" },
    });
    assert.equal(await theme_of(page), "dark");
    await page.evaluate(() => localStorage.setItem("tarnell.theme", "light"));
    await page.reload();
    await page.locator("nav.topbar").waitFor();
    assert.equal(await theme_of(page), "light");
    assert.deepEqual(await page.evaluate(() => window.__fake.calls), []);
    assert.deepEqual(errors, []);
    await close();
  });
});

test("Escape closes the logs sheet unless a dialog other than the heatmap introduction is open", async () => {
  const { page, close } = await open("/");
  const sheet = page.locator("#logs");
  // A dialog's backdrop covers the bar, so the button is clicked directly rather than by position.
  const open_logs = () => page.getByRole("button", { name: "Logs" }).dispatchEvent("click");
  await open_logs();
  await page.keyboard.press("Escape");
  assert.doesNotMatch(await sheet.getAttribute("class"), /is-open/);

  await page.evaluate(() => document.body.insertAdjacentHTML("beforeend", '<div class="modal-backdrop heat-intro"></div>'));
  await open_logs();
  await page.keyboard.press("Escape");
  assert.doesNotMatch(await sheet.getAttribute("class"), /is-open/);

  await page.evaluate(() => document.body.insertAdjacentHTML("beforeend", '<div class="modal-backdrop"></div>'));
  await open_logs();
  await page.keyboard.press("Escape");
  assert.match(await sheet.getAttribute("class"), /is-open/);
  await close();
});
