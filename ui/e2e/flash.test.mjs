// The flash wizard against the scripted program: from choosing a keyboard to "Flash complete", a few
// failure screens, a cable update's progress, flash links, drops and the newer-revision notice.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import { device, fake, listing, ready, use_browser } from "./support.mjs";

const open = use_browser();

const corvane = device("usb:1");
const halfkay = device("usb:9", { kind: { Bootloader: "Halfkay" }, friendly_name: "HalfKay" });
// The wireless keyboard in its USB bridge bootloader: its card offers "Flash".
const wireless = device("usb:w", { model: "WirelessCorvane", pid: 0x0792, kind: { Bootloader: "TindralV2" }, friendly_name: "Wireless Corvane" });
const snapshot = (revision, state = "SelectingFirmware", firmware = null) => ({ value: { state, firmware, revision } });
const descriptor = (source, format = "DfuBinary") => ({ format, source, targets: [{ name: "main", bytes: 1024 }], bytes: 1024, version: null });
const bar = (page) => page.getByRole("progressbar", { name: "Progress" });

/** The cable update of the radio firmware, the right half's write under way (the page's unit tests share it). */
const cable_run = (over = {}) => ({
  ...JSON.parse(readFileSync(new URL("../src/test_support/cable_run.json", import.meta.url), "utf8")),
  ...over,
});

/** Opens the wizard for a keyboard in its bootloader, chosen on the keyboards page. */
async function wizard_for(target, answers = {}, context = {}) {
  const opened = await open("/", { answers: { list_devices: listing(target), flash_reset: snapshot(2), ...answers }, context });
  await opened.page.getByRole("button", { name: "Flash" }).click();
  await opened.page.waitForURL(/\/flash$/);
  return opened;
}

test("opened from the top bar with a keyboard live, the page chooses nothing: the keyboard stays connected and a waiting link waits on", async () => {
  const skelmor = device("usb:3", { model: "Skelmor", pid: 0x1969 });
  const { page, close } = await open("/settings", {
    answers: { list_devices: listing(skelmor), get_connection: { value: ready(skelmor) }, flash_reset: snapshot(2) },
  });
  // A Corvane layout with no Corvane plugged in waits on the keyboards page.
  await fake.answer(page, "take_flash_link", { value: "tarnell://flash?geometry=corvane&layout=Ab_1&revision=r-2" });
  await fake.emit(page, "flash-link", null);
  await page.getByText("There's no keyboard that matches this layout. Connect it first.").waitFor();
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("link", { name: "Flash" }).click();
  await page.getByRole("heading", { name: "No keyboard chosen" }).waitFor();
  await page.getByText("Pick the keyboard you want to flash from the keyboards list.").waitFor();
  assert.equal(await page.locator(".stepper").count(), 0);
  await page.getByText("There's no keyboard that matches this layout. Connect it first.").waitFor();
  for (const cmd of ["flash_reset", "flash_prepare_pellum", "flash_check_pellum", "disconnect_device"]) assert.deepEqual(await fake.calls(page, cmd), [], cmd);
  assert.deepEqual((await fake.calls(page, "flash_hold")).map((c) => c.args), []);
  await page.getByRole("button", { name: "Disconnect" }).waitFor();
  await close();
});

test("a Corvane that left its session while still listed is flashed with a file: choose, reset button, progress, complete", async () => {
  const { page, errors, close } = await open("/layout", {
    answers: {
      list_devices: listing(corvane),
      get_connection: { value: ready(corvane) },
      flash_reset: snapshot(2),
      "plugin:dialog|open": { value: "/home/me/corvane.bin" },
      flash_prepare_file: { value: descriptor({ File: { name: "corvane.bin" } }) },
    },
  });
  await page.locator("svg.keyboard").waitFor();
  await fake.lose(page);
  await page.getByRole("heading", { name: "Flash new firmware" }).waitFor();
  assert.deepEqual((await fake.calls(page, "flash_hold")).map((c) => c.args), [{ deviceId: "usb:1" }]);
  assert.equal(await page.getByLabel("Pellum layout link").getAttribute("placeholder"), "https://configure.pellum.brivane.io…");

  await fake.answer(page, "get_flash", snapshot(3, "SelectingFirmware", descriptor({ File: { name: "corvane.bin" } })));
  await page.getByRole("button", { name: "Choose a file" }).click();
  await page.getByRole("heading", { name: "Flash this file" }).waitFor();
  await page.getByText("For your Corvane.").waitFor();
  const [dialog] = await fake.calls(page, "plugin:dialog|open");
  assert.deepEqual(dialog.args.options.filters, [{ name: "Firmware file (*.bin)", extensions: ["bin"] }]);

  await fake.answer(page, "flash_start", snapshot(4, { WaitingForBootloader: { target: corvane } }));
  await page.getByRole("button", { name: "Flash", exact: true }).click();
  await page.getByRole("heading", { name: "Press your keyboard's reset button" }).waitFor();
  assert.equal(await page.locator("img.reset-picture").getAttribute("src"), "/reset/corvane.png");
  assert.deepEqual(await page.locator(".stepper .step").allTextContents(), ["Firmware", "Reset", "Flash", "Done"]);
  assert.equal(await page.locator(".stepper .is-current").textContent(), "Reset");

  await fake.emit(page, "flash-state", snapshot(5, { Flashing: { device: halfkay, progress: { phase: "Starting", bytes: 0, total: 0 } } }).value);
  await fake.emit(page, "flash-progress", { phase: "Writing", bytes: 30, total: 120 });
  await page.getByRole("heading", { name: "Flashing firmware" }).waitFor();
  await page.waitForFunction(() => document.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow") === "25");
  assert.equal(await bar(page).locator(".progress-fill").evaluate((e) => e.style.width), "25%");

  await fake.emit(page, "flash-state", snapshot(6, "Complete").value);
  await page.getByRole("heading", { name: "Flash complete" }).waitFor();
  await page.getByText("Your keyboard was successfully flashed and rebooted.").waitFor();
  assert.deepEqual(errors, []);
  await close();
});

describe("failures", () => {
  test("a keyboard that can't be opened on Linux offers the udev help", async () => {
    const { page, close } = await wizard_for(halfkay, {}, { userAgent: "Mozilla/5.0 (X11; Linux x86_64) Chrome/140" });
    await fake.emit(page, "flash-state", snapshot(7, { Failed: { error: "Permission denied", kind: "AccessDenied" } }).value);
    await page.getByRole("heading", { name: "The keyboard could not be opened" }).waitFor();
    await page.getByText("Set up Brivane's udev rules, then try again.").waitFor();
    await page.getByRole("button", { name: "How to set up Linux" }).click();
    assert.equal((await fake.calls(page, "plugin:opener|open_url")).length, 1);
    await close();
  });

  test("an older keyboard firmware can be installed anyway, which sends force", async () => {
    const { page, close } = await wizard_for(wireless);
    const run = cable_run({ plan: "BluetoothKeyboard", steps: [{ phase: "Connecting", status: "Failed" }], chips: [] });
    const failure = { kind: "Downgrade", half: null, message: "older" };
    await fake.emit(page, "flash-state", snapshot(7, { UpdateFailed: { run, failure } }).value);
    await page.getByRole("heading", { name: "Your keyboard has a newer version" }).waitFor();
    await page.getByRole("button", { name: "Install anyway" }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "flash_start"));
    assert.deepEqual((await fake.calls(page, "flash_start")).map((c) => c.args), [{ deviceId: "usb:w", force: true }]);
    await close();
  });

  test("a bundle chosen for a Corvane is refused by the page although the program took it", async () => {
    const { page, close } = await wizard_for(halfkay);
    await fake.emit(page, "flash-state", snapshot(7, "SelectingFirmware", descriptor({ File: { name: "radio.brvb" } }, "Bundle")).value);
    await page.getByRole("heading", { name: "This file won't work on your keyboard" }).waitFor();
    await page.getByText("Choose a file for your Corvane.").waitFor();
    await close();
  });
});

test("a cable update shows its weighted progress and wait text; a drop meanwhile prepares nothing", async () => {
  const { page, close } = await wizard_for(wireless);
  await fake.emit(page, "flash-state", snapshot(8, { Updating: { device: wireless, run: cable_run() } }).value);
  await page.getByRole("heading", { name: "Updating radio firmware" }).waitFor();
  await page.getByText("Updating the right half's radio firmware").waitFor();
  assert.equal(await bar(page).getAttribute("aria-valuenow"), "27");

  await fake.emit(page, "flash-update-progress", { Transfer: [{ Nrf: "Right" }, { phase: "Complete", bytes: 0, total: 0 }] });
  await page.waitForFunction(() => document.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow") === "46");
  await fake.emit(page, "flash-state", snapshot(9, { Updating: { device: wireless, run: cable_run({ wait: { wait: "RightHalf", message: "Waiting for the right half..." } }) } }).value);
  await page.getByText("Waiting for the right half", { exact: true }).waitFor();

  await fake.emit(page, "window:drag-enter", null);
  await fake.emit(page, "window:drag-drop", { paths: ["/home/me/other.bin"] });
  assert.equal(await page.locator(".drop-veil").count(), 0);
  assert.deepEqual(await fake.calls(page, "flash_prepare_file"), []);
  await close();
});

describe("flash links", () => {
  const link = "tarnell://flash?geometry=corvane&layout=Ab_1&revision=r-2";
  const pellum = {
    firmware: descriptor({ Pellum: { layout_id: "Ab_1", revision_id: "r-2" } }),
    layout_id: "Ab_1",
    revision_id: "r-2",
    note: null,
    current_revision_id: null,
    current_note: null,
    up_to_date: false,
  };
  const cases = [
    { name: "one keyboard: prepared for it and shown before flashing", devices: [corvane], state: "SelectingFirmware", route: /\/flash$/, text: "Layout Ab_1 · revision r-2" },
    { name: "no keyboard", devices: [device("usb:3", { model: "Skelmor", pid: 0x1969 })], state: "SelectingFirmware", route: /\/$/, text: "There's no keyboard that matches this layout. Connect it first." },
    { name: "two keyboards", devices: [corvane, device("usb:2")], state: "SelectingFirmware", route: /\/$/, text: "Choose which keyboard to flash this layout to." },
    {
      name: "a running flash",
      devices: [corvane],
      state: { Flashing: { device: halfkay, progress: { phase: "Writing", bytes: 1, total: 2 } } },
      route: /\/flash$/,
      text: "A flash is already running. Open the layout from Pellum again once it's done.",
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, close } = await open("/layout", {
        answers: {
          list_devices: listing(...c.devices),
          get_flash: snapshot(1, c.state),
          flash_reset: snapshot(2),
          flash_prepare_pellum: { value: pellum },
        },
      });
      await fake.answer(page, "get_flash", snapshot(3, c.state, c.state === "SelectingFirmware" ? pellum.firmware : null));
      await fake.answer(page, "take_flash_link", { value: link });
      await fake.emit(page, "flash-link", null);
      await page.waitForURL(c.route);
      await page.getByText(c.text).waitFor();
      const prepared = (await fake.calls(page, "flash_prepare_pellum")).map((call) => call.args);
      assert.deepEqual(prepared, c.route.test("/flash") && c.state === "SelectingFirmware" ? [{ source: { link: { link, pid: 0x1977 } } }] : []);
      await close();
    });
  }
});

test("the newer-revision notice gives its date and flashes the newest build", async () => {
  const { page, close } = await wizard_for(halfkay, {
    flash_check_pellum: { value: { layout_id: "Ab_1", revision_id: "r-3", title: "Travel", created_at: "2026-03-07T10:11:12Z" } },
    flash_prepare_pellum: { hold: true },
  });
  await page.getByText("A newer version of Travel is on Pellum, from Mar 7, 2026.").waitFor();
  await page.getByRole("button", { name: "Flash it" }).click();
  await page.getByText("Getting the firmware from Pellum…").waitFor();
  assert.deepEqual((await fake.calls(page, "flash_prepare_pellum")).map((c) => c.args), [{ source: "latestForConnected" }]);
  await close();
});
