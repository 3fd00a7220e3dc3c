// The keyboards page in a real browser against the scripted desktop shell.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { battery, device, fake, listing, log_entry, ready, settings, use_browser } from "./support.mjs";

const open = use_browser();

const card = (page, id) => page.locator(`.board[data-id="${id}"]`);

describe("looking screen", () => {
  test("an empty answer spins until a device arrives; a failed listing says so without a spinner", async () => {
    const { page, close } = await open("/");
    await page.locator(".kb-looking .looking .spinner").waitFor();
    assert.equal(await page.locator(".looking").textContent(), "Looking for compatible keyboards");
    await fake.emit(page, "device-event", { Connected: device("usb:1") });
    await card(page, "usb:1").waitFor();
    await close();

    const failed = await open("/", { answers: { list_devices: { reject: "no registry" } } });
    await failed.page.locator(".looking.is-alert").waitFor();
    assert.equal(await failed.page.locator(".looking").textContent(), "Can't look for keyboards. Restart Tarnell.");
    assert.equal(await failed.page.locator(".looking .spinner").count(), 0);
    await failed.close();
  });
});

describe("boards", () => {
  test("five cards make the screen is-many, four do not", async () => {
    const five = ["usb:1", "usb:2", "usb:3", "usb:4", "usb:5"].map((id, i) => device(id, { serial: `L${i}/x` }));
    const { page, close } = await open("/", { answers: { list_devices: listing(...five.slice(0, 4)) } });
    await page.locator(".board").nth(3).waitFor();
    assert.equal(await page.locator(".kb-screen.is-many").count(), 0);
    await fake.emit(page, "device-event", { Connected: five[4] });
    await page.locator(".kb-screen.is-many").waitFor();
    assert.equal(await page.locator(".board").count(), 5);
    await close();
  });

  test("pinning a second keyboard sends its pin key and the ring follows the program's answer", async () => {
    const a = device("usb:a", { serial: "AAA/1", pid: 0x1977 });
    const b = device("usb:b", { serial: "BBB/2", pid: 0x1969, model: "Skelmor" });
    const pin_a = { pid: 0x1977, layout_id: "AAA", bond: null };
    const pin_b = { pid: 0x1969, layout_id: "BBB", bond: null };
    const { page, close } = await open("/", {
      answers: { list_devices: listing(a, b), get_settings: { value: settings({ pinned: pin_a }) }, set_pinned: { value: settings({ pinned: pin_b }) } },
    });
    await page.locator('.board.is-auto[data-id="usb:a"]').waitFor();
    await card(page, "usb:b").getByLabel("Connect automatically").check();
    await page.locator('.board.is-auto[data-id="usb:b"]').waitFor();
    assert.equal(await page.locator(".board.is-auto").count(), 1);
    assert.deepEqual((await fake.calls(page, "set_pinned")).map((c) => c.args), [{ pinned: pin_b }]);
    await close();
  });

  test("a wireless keyboard pinned over both transports rings and ticks both its cards; one nobody can recognise is not pinned", async () => {
    const usb = device("usb:w", { model: "WirelessCorvane", serial: "WWW/3", pid: 0x1978 });
    const away = device("ble:w", { model: "WirelessCorvane", presence: "Paired", transport: "Ble", bond: "B1" });
    const unknown = device("ble:other", { model: null, friendly_name: "Some board", presence: "Nearby", transport: "Ble", bond: "CC" });
    const both = { pid: 0x1978, layout_id: "WWW", bond: "B1" };
    const { page, close } = await open("/", { answers: { list_devices: listing(usb, away, unknown), get_settings: { value: settings({ pinned: both }) } } });
    await page.locator('.board.is-auto[data-id="usb:w"]').waitFor();
    assert.deepEqual(await page.locator(".board.is-auto").evaluateAll((cards) => cards.map((c) => c.dataset.id)), ["ble:w", "usb:w"]);
    assert.equal(await card(page, "usb:w").getByLabel("Connect automatically").isChecked(), true);
    await card(page, "ble:other").getByLabel("Connect automatically").click();
    assert.equal(await card(page, "ble:other").getByLabel("Connect automatically").isChecked(), false);
    assert.deepEqual(await fake.calls(page, "set_pinned"), []);
    await close();
  });

  test("a paired wireless keyboard out of range, one that needs its cable, and one in a bootloader", async () => {
    const away = device("ble:away", { model: "WirelessCorvane", presence: "Paired", bond: "AA:BB", transport: "Ble" });
    const unknown = device("ble:other", { model: null, friendly_name: "Some board", presence: "Nearby", transport: "Ble", bond: "CC" });
    const boot = device("usb:boot", { model: null, kind: { Bootloader: "Halfkay" } });
    const { page, close } = await open("/", { answers: { list_devices: listing(away, unknown, boot) } });
    const a = card(page, "ble:away");
    await a.waitFor();
    assert.equal(await a.getAttribute("class"), "board is-away");
    assert.equal(await a.locator(".board-link").textContent(), "not in range");
    assert.deepEqual(await a.locator(".board-note").allTextContents(), ["Switch it on or bring it closer."]);
    assert.deepEqual(await card(page, "ble:other").locator(".board-note").allTextContents(), ["To connect, plug in its USB cable."]);
    assert.equal(await card(page, "usb:boot").locator(".board-name").textContent(), "Keyboard");
    assert.equal(await card(page, "usb:boot").locator(".btn-primary").textContent(), "Flash");
    await close();
  });

  test("a wireless keyboard seen on both transports is one card with both links and its halves' charge", async () => {
    const halves = { ...battery, left: 12, right: 80, right_charging: true };
    const usb = device("usb:w", { model: "WirelessCorvane", pid: 0x1978, battery: halves });
    const ble = device("ble:w", { model: "WirelessCorvane", pid: 0x1978, transport: "Ble", bond: "B1", battery: halves });
    const { page, close } = await open("/", { answers: { list_devices: listing(usb, ble) } });
    const c = card(page, "usb:w");
    await c.waitFor();
    assert.equal(await page.locator(".board").count(), 1);
    assert.equal(await c.locator(".board-link").textContent(), "USB·Bluetooth");
    assert.deepEqual(await c.locator(".batt svg").evaluateAll((s) => s.map((e) => e.getAttribute("aria-label"))), [
      "Left half battery, low",
      "Right half battery, charging",
    ]);
    assert.deepEqual(await c.locator(".board-note").allTextContents(), ["Charge the left half soon."]);
    await close();
  });
});

describe("connecting", () => {
  test("a failed connect offers Retry and the logs link reveals the keyboard's newest error row", async () => {
    const d = device("usb:1");
    const entries = [
      log_entry(1, "Error", { device: "usb:1", message: "old" }),
      log_entry(2, "Error", { device: "usb:2" }),
      log_entry(3, "Error", { device: "usb:1", message: "newest" }),
      log_entry(4, "Info", { device: "usb:1" }),
    ];
    const { page, close } = await open("/", {
      answers: {
        list_devices: listing(d),
        connect_device: { reject: "The keyboard did not answer. Enable Kelvra in Pellum, then flash the layout again." },
        get_logs: { value: { started_ms: 0, entries } },
      },
    });
    await card(page, "usb:1").getByRole("button", { name: "Connect" }).click();
    await card(page, "usb:1").getByRole("button", { name: "Retry" }).waitFor();
    assert.equal(await card(page, "usb:1").locator(".board-note.is-alert").textContent(), "Couldn't connect. Check the logs");
    await card(page, "usb:1").getByRole("button", { name: "logs" }).click();
    await page.locator("#log-entry-3.is-target").waitFor();
    assert.equal(await page.locator(".is-target").count(), 1);
    await close();
  });

  test("Connect shows the busy button until the program answers, then Connected once live", async () => {
    const d = device("usb:1");
    const { page, close } = await open("/", {
      answers: { list_devices: listing(d), connect_device: { hold: true } },
    });
    await card(page, "usb:1").getByRole("button", { name: "Connect" }).click();
    await card(page, "usb:1").locator(".btn-primary.is-busy").waitFor();
    await card(page, "usb:1").locator(".btn-primary").dispatchEvent("click");
    assert.equal((await fake.calls(page, "connect_device")).length, 1);
    await fake.release(page, "connect_device", { ...ready(d), status: "Connecting", handshake: null });
    await fake.go_live(page, d);
    await card(page, "usb:1").locator(".btn-primary.is-done").waitFor();
    assert.equal(await card(page, "usb:1").locator(".btn-primary").textContent(), "Connected");
    await close();
  });

  test("LayerChanged asks nothing of the program; Closed asks for the record once", async () => {
    const d = device("usb:1");
    const { page, close } = await open("/", { answers: { list_devices: listing(d) } });
    await card(page, "usb:1").waitFor();
    const asked = async () => (await fake.calls(page, "get_connection")).length;
    const before = await asked();
    await fake.emit(page, "connection-event", { LayerChanged: 2 });
    await fake.emit(page, "connection-event", { Key: { index: 1, pressed: true } });
    assert.equal(await asked(), before);
    await fake.emit(page, "connection-event", { Closed: { reason: "Requested" } });
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "get_connection").length === n, before + 1);
    await close();
  });
});
