// What the interface raises outside the pages: the freeze and radio notices in the corner, the
// first-run question and the update dialog.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { device, fake, listing, ready, settings, use_browser } from "./support.mjs";

const open = use_browser();

const corvane = device("usb:1");
const wireless = device("usb:w", { model: "WirelessCorvane", pid: 0x1978 });
const offer = { device_id: "usb:w", version: "2.4.0", notes: "Better **range**.", needs_cable: false };

describe("freeze notice", () => {
  test("waits until its keyboard is live; a second press while the first runs sends nothing", async () => {
    const { page, close } = await open("/settings", {
      answers: {
        list_devices: listing(corvane),
        get_freeze_notice: { value: { device_id: "usb:1", freezes: 1 } },
        save_freeze_report: { hold: true },
      },
    });
    const card = page.getByRole("status", { name: "Your keyboard experienced an internal error." });
    await page.getByRole("link", { name: "Settings" }).waitFor();
    assert.equal(await card.count(), 0);
    await fake.go_live(page, corvane);
    await card.waitFor();
    await card.getByRole("button", { name: "Save the report" }).click();
    await card.getByRole("button", { name: "Save the report" }).click();
    await fake.release(page, "save_freeze_report", "tarnell-report-x.txt");
    const calls = await fake.calls(page, "save_freeze_report");
    assert.equal(calls.length, 1);
    assert.match(calls[0].args.written, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d$/);
    assert.match(calls[0].args.stamp, /^\d{4}-\d\d-\d\d-\d{6}$/);
    await fake.emit(page, "freeze-notice", null);
    await card.waitFor({ state: "detached" });
    await close();
  });
});

describe("radio notice", () => {
  const answers = {
    list_devices: listing(wireless),
    get_connection: { value: ready(wireless) },
    get_radio_offer: { value: offer },
    last_radio_offer: { value: offer },
  };
  const card = (page) => page.getByRole("status", { name: "Radio firmware 2.4.0 is available" });

  test("dismissed away from the flash page it goes at once, is told to the program and stays away", async () => {
    const { page, close } = await open("/settings", { answers });
    await card(page).getByRole("button", { name: "Release notes" }).click();
    assert.equal(await card(page).locator(".changelog strong").textContent(), "range");
    await card(page).getByRole("button", { name: "Dismiss" }).click();
    await card(page).waitFor({ state: "detached" });
    assert.deepEqual((await fake.calls(page, "dismiss_radio_offer")).map((c) => c.args), [{ version: "2.4.0" }]);
    await fake.emit(page, "radio-offer", offer);
    await page.waitForTimeout(200);
    assert.equal(await card(page).count(), 0);
    await close();
  });

  test("Update away from the flash page fetches the radio firmware for the live keyboard on the flash page", async () => {
    const { page, close } = await open("/settings", { answers: { ...answers, flash_prepare_radio: { hold: true } } });
    await card(page).getByRole("button", { name: "Update" }).click();
    await page.waitForURL(/\/flash$/);
    await page.getByText("Getting the latest radio firmware…").waitFor();
    assert.equal((await fake.calls(page, "flash_prepare_radio")).length, 1);
    await close();
  });

  /** The live wireless keyboard's session ends while it stays listed: the flash page opens with it chosen. */
  async function flash_page_for_wireless(page) {
    await page.locator("svg.keyboard").waitFor();
    await fake.lose(page);
    await page.waitForURL(/\/flash$/);
  }

  test("on the flash page it follows the target; Dismiss hides it there and tells the program nothing", async () => {
    const { page, close } = await open("/layout", { answers: { ...answers, get_radio_offer: { value: null } } });
    assert.equal(await card(page).count(), 0);
    await flash_page_for_wireless(page);
    await card(page).waitFor();
    await card(page).getByRole("button", { name: "Dismiss" }).click();
    await card(page).waitFor({ state: "detached" });
    assert.deepEqual(await fake.calls(page, "dismiss_radio_offer"), []);
    await close();
  });

  test("on the flash page Update fetches the radio firmware there and the card stays away", async () => {
    const { page, close } = await open("/layout", {
      answers: { ...answers, get_radio_offer: { value: null }, flash_prepare_radio: { hold: true } },
    });
    await flash_page_for_wireless(page);
    await card(page).getByRole("button", { name: "Update" }).click();
    await page.getByText("Getting the latest radio firmware…").waitFor();
    assert.equal(await card(page).count(), 0);
    assert.equal((await fake.calls(page, "flash_prepare_radio")).length, 1);
    // The fetch ends with nothing prepared on the record: only the hidden version keeps the card away.
    const firmware = { format: "Bundle", source: { Radio: { version: "2.4.0" } }, targets: [], bytes: 10, version: "2.4.0" };
    await fake.release(page, "flash_prepare_radio", { firmware, version: "2.4.0", notes: null });
    await page.getByText("Getting the latest radio firmware…").waitFor({ state: "detached" });
    await page.waitForTimeout(200);
    assert.equal(await card(page).count(), 0);
    assert.deepEqual(await fake.calls(page, "dismiss_radio_offer"), []);
    await close();
  });
});

describe("updates", () => {
  const info = { version: "2.2.0", currentVersion: "2.1.1", notes: "## Fixed\n\n- <img src=x onerror=\"window.hit=1\">a crash" };

  test("the first-run question stores the answer and checks at once; the dialog traps the focus", async () => {
    const { page, close } = await open("/", {
      answers: {
        get_settings: { value: settings({ update_check: null }) },
        check_for_update: { value: info },
        get_pending_update: { value: info },
        install_update: { hold: true },
      },
    });
    const question = page.getByRole("dialog", { name: "Keep Tarnell up to date?" });
    await question.waitFor();
    await question.getByRole("button", { name: "Check automatically" }).click();
    const dialog = page.getByRole("dialog", { name: "Tarnell 2.2.0 is available" });
    await dialog.waitFor();
    assert.deepEqual((await fake.calls(page, "set_update_check")).map((c) => c.args), [{ enabled: true }]);
    await dialog.getByText("You have 2.1.1.").waitFor();
    assert.equal(await page.evaluate(() => window.hit), undefined);
    assert.equal(await dialog.locator(".changelog img, .changelog [onerror]").count(), 0);

    // The focus starts on the first action and Tab cycles inside the dialog.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Not now");
    for (let i = 0; i < 3; ++i) await page.keyboard.press("Tab");
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)));

    await dialog.getByRole("button", { name: "Update" }).click();
    await page.getByRole("dialog", { name: "Updating" }).waitFor();
    await page.locator(".progress.is-indeterminate").waitFor();
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), null);
    await fake.emit(page, "update-progress", { downloaded: 250, total: 1000 });
    await page.waitForFunction(() => document.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow") === "25");
    await close();
  });

  test('"Not now" stores false and checks nothing', async () => {
    const { page, close } = await open("/", { answers: { get_settings: { value: settings({ update_check: null }) } } });
    await page.getByRole("dialog", { name: "Keep Tarnell up to date?" }).getByRole("button", { name: "Not now" }).click();
    assert.deepEqual((await fake.calls(page, "set_update_check")).map((c) => c.args), [{ enabled: false }]);
    assert.deepEqual(await fake.calls(page, "check_for_update"), []);
    await close();
  });
});
