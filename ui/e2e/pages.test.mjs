// The settings, smart-layers and battery pages in a real browser against the scripted desktop shell.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { recording, samples, session, SUMMARIES } from "./battery_fixture.mjs";
import { layout_of, metadata } from "./layout_fixture.mjs";
import { battery, device, fake, ready, settings, use_browser } from "./support.mjs";

const open = use_browser();

const wireless = device("usb:w", { model: "WirelessCorvane", pid: 0x1978, battery: { ...battery, left: 60, right: 70 } });
const live_wireless = {
  get_connection: { value: ready(wireless) },
  get_layout: { value: layout_of(76) },
  get_metadata: { value: metadata },
};
const switch_named = (page, name) => page.getByRole("switch", { name });
const CLOCK_NOW = new Date(2026, 2, 7, 9, 1).getTime();

describe("settings", () => {
  test("start at login shows what the program answers; a refusal leaves the switch off", async () => {
    const { page, errors, close } = await open("/settings", {
      answers: { set_start_at_login: { reject: "Couldn't write the autostart entry." } },
    });
    const toggle = switch_named(page, "Start Tarnell when you log in");
    await toggle.click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "set_start_at_login"));
    assert.equal(await toggle.isChecked(), false);
    assert.deepEqual(errors, ["could not change start at login: Couldn't write the autostart entry."]);
    await fake.answer(page, "set_start_at_login", { value: true });
    await toggle.click();
    await page.waitForFunction(() => document.querySelector("#start-at-login").checked);
    assert.deepEqual(await fake.calls(page, "set_start_at_login"), [
      { cmd: "set_start_at_login", args: { enabled: true } },
      { cmd: "set_start_at_login", args: { enabled: true } },
    ]);
    await close();
  });

  test("the battery section shows only while the live keyboard is a Wireless Corvane", async () => {
    const { page, close } = await open("/settings");
    const section = page.getByRole("heading", { name: "Battery", exact: true });
    await page.getByRole("heading", { name: "Startup" }).waitFor();
    assert.equal(await section.count(), 0);
    await fake.go_live(page, device("usb:1"));
    await page.getByRole("button", { name: "Disconnect" }).waitFor();
    assert.equal(await section.count(), 0);
    await fake.go_live(page, wireless);
    await page.getByRole("link", { name: "Battery telemetry" }).click();
    await page.waitForURL((url) => url.pathname === "/battery");
    await close();
  });

  test("an account without a name reads Signed in; signing out removes the section", async () => {
    const { page, close } = await open("/settings", { answers: { pellum_account: { value: { name: "" } } } });
    await page.getByText("Signed in", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("heading", { name: "Pellum" }).waitFor({ state: "detached" });
    await close();
  });

  test("five clicks on the version reveal Testing; five more withdraw it and switch staging off", async () => {
    const { page, close } = await open("/settings", { answers: { set_pellum_staging: { value: settings({ pellum_staging: true }) } } });
    const version = page.getByRole("button", { name: "Version 2.1.1" });
    const testing = page.getByRole("heading", { name: "Testing" });
    for (let i = 0; i < 4; ++i) await version.click();
    assert.equal(await testing.count(), 0);
    await version.click();
    await testing.waitFor();
    await switch_named(page, "Use Pellum staging").click();
    await page.waitForFunction(() => document.querySelector("#pellum-staging").checked);
    await fake.answer(page, "set_pellum_staging", { value: settings({ pellum_staging: false }) });
    for (let i = 0; i < 5; ++i) await version.click();
    await testing.waitFor({ state: "detached" });
    assert.deepEqual((await fake.calls(page, "set_pellum_staging")).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
    await close();
  });

  test("a failed check offers to try again; the next finds an update and shows its band", async () => {
    const { page, close } = await open("/settings", { answers: { check_for_update: { reject: "offline" } } });
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.locator(".identity-status.is-alert").waitFor();
    assert.equal(await page.locator(".identity .sr-only[aria-live]").textContent(), "Couldn't check for updates");
    await fake.answer(page, "check_for_update", { value: { version: "2.2.0", currentVersion: "2.1.1", notes: null } });
    await page.getByRole("button", { name: "Try again" }).click();
    const band = page.getByRole("status");
    await band.getByText("Tarnell 2.2.0 is ready to install").waitFor();
    assert.match(await band.textContent(), /You're on 2\.1\.1\. Installing restarts Tarnell\./);
    assert.equal(await page.locator(".identity .sr-only[aria-live]").textContent(), "Tarnell 2.2.0 is ready to install");
    await close();
  });

  test("a desktop clear that fails shows its text and writes the console line", async () => {
    const { page, errors, close } = await open("/settings", { answers: { clear_app_data: { reject: "heatmaps: Permission denied" } } });
    await page.getByRole("button", { name: "Clear…" }).click();
    assert.match(await page.locator(".clear-confirm").textContent(), /This removes from this computer:.*Your smart layers/);
    await page.getByRole("button", { name: "Clear and restart" }).click();
    await page.locator(".clear-error").getByText("Couldn't clear all application data.").waitFor();
    assert.deepEqual(errors, ["could not clear application data: heatmaps: Permission denied"]);
    await close();
  });

  test("in browser mode clearing removes the heatmaps and the theme choice, then reloads", async () => {
    const { page, close } = await open("/settings", { browser_mode: true });
    await page.evaluate(() => {
      for (const key of ["tarnell.heatmap.L.R", "tarnell.heatmap.L.S", "tarnell.theme", "tarnell.smart-layers.source"]) localStorage.setItem(key, "x");
    });
    await page.getByRole("button", { name: "Clear…" }).click();
    const confirm = page.locator(".clear-confirm");
    assert.match(await confirm.textContent(), /This removes from this browser:Your typing heatmaps, saved in this browser/);
    assert.equal(await confirm.locator("li").count(), 1);
    await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: "Clear and restart" }).click()]);
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), ["tarnell.smart-layers.source"]);
    await close();
  });
});

describe("smart layers", () => {
  const apps = [
    { id: "vscode", name: "Visual Code", icon: null, startup_wm_class: null },
    { id: "firefox", name: "Firefox", icon: null, startup_wm_class: null },
  ];
  const linked = (links, enabled = true) => ({ value: settings({ smart_layers: { enabled, links } }) });

  test("a stored source of exactly running opens on Running and loads the running applications", async () => {
    for (const [stored, want, loads] of [["running", "Running", 1], ["Running", "Installed", 0]]) {
      const { page, close } = await open("/smart-layers", {
        answers: { list_apps: { value: apps }, list_running_apps: { value: [apps[1]] } },
        init: `localStorage.setItem("tarnell.smart-layers.source", ${JSON.stringify(stored)})`,
      });
      await page.getByRole("button", { name: "Application" }).click();
      assert.equal(await page.locator(".smart-source.is-on").textContent(), want, stored);
      assert.equal((await fake.calls(page, "list_running_apps")).length, loads, stored);
      await close();
    }
  });

  test("both choices link; the application resets, the layer stays; relinking keeps one row", async () => {
    const { page, close } = await open("/smart-layers", {
      answers: { ...live_wireless, list_apps: { value: apps }, link_smart_layer: linked([{ layer: 1, app: "vscode", name: "Visual Code" }]) },
    });
    await page.getByRole("button", { name: "Layer" }).click();
    await page.getByRole("option", { name: "1 Layer 1" }).click();
    assert.equal((await fake.calls(page, "link_smart_layer")).length, 0);
    await page.getByRole("button", { name: "Application" }).click();
    await page.getByLabel("Filter applications").fill("  CODE ");
    assert.deepEqual(await page.getByRole("option").allTextContents(), ["VCVisual Code"]);
    await page.getByRole("option", { name: "Visual Code" }).click();
    await page.locator(".smart-link").waitFor();
    assert.deepEqual(await fake.calls(page, "link_smart_layer"), [{ cmd: "link_smart_layer", args: { layer: 1, app: "vscode", name: "Visual Code" } }]);
    assert.equal(await page.getByRole("button", { name: "Application" }).textContent(), "Application: Select Program");
    assert.equal(await page.getByRole("button", { name: "Layer" }).textContent(), "Layer: Layer 1 1");

    await fake.answer(page, "link_smart_layer", linked([{ layer: 0, app: "vscode", name: "Visual Code" }]));
    await page.getByRole("button", { name: "Layer" }).click();
    await page.getByRole("option", { name: "0 Base" }).click();
    await page.getByRole("button", { name: "Application" }).click();
    await page.getByRole("option", { name: "Visual Code" }).click();
    await page.locator(".smart-link .chip-index").getByText("0").waitFor();
    assert.equal(await page.locator(".smart-link").count(), 1);
    await close();
  });

  test("the keyboard's own toggle flips the switch; tracking unavailable shows its reason", async () => {
    const { page, close } = await open("/smart-layers", { answers: { get_settings: linked([], false) } });
    const toggle = page.getByRole("switch", { name: "Turn on smart layers" });
    await page.getByText("Active app tracking unavailable").waitFor();
    assert.equal(await page.locator(".smart-notice-detail").textContent(), "test");
    assert.equal(await toggle.isChecked(), false);
    await fake.emit(page, "smart-layers", { enabled: true, links: [] });
    await page.waitForFunction(() => document.querySelector(".smart-enable").checked);
    assert.equal((await fake.calls(page, "set_smart_layers_enabled")).length, 0);
    await page.getByText("No linked layers").waitFor();
    await close();
  });
});

describe("battery", () => {
  test("without a wireless Corvane a hint; with one a start whose refusal shows its text", async () => {
    const { page, close } = await open("/battery", { answers: { battery_start: { reject: "Battery telemetry needs a Wireless Corvane" } } });
    await page.locator(".battery-hint").getByText("Connect a Wireless Corvane to record.").waitFor();
    assert.equal(await page.locator(".battery-state").textContent(), "Not recording");
    await fake.go_live(page, wireless);
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.locator(".battery-error").getByText("Battery telemetry needs a Wireless Corvane").waitFor();
    await close();
  });

  test("the live page's clock moves Elapsed and Last sample every second; 5m is the first window", async () => {
    const held = samples(120, CLOCK_NOW - 120_000);
    const { page, close } = await open("/battery", { clock: true, answers: { battery_live: { value: recording("s3", held) } } });
    const tile = (label) => page.locator(".battery-tile", { hasText: label }).locator(".battery-tile-value");
    // "Ns" and "2m NNs" as seconds.
    const seconds = async (label) => {
      const [, m, s] = /^(?:(\d+)m )?(\d+)s$/.exec(await tile(label).textContent());
      return Number(m ?? 0) * 60 + Number(s);
    };
    await tile("Last sample").waitFor();
    const before = [await seconds("Last sample"), await seconds("Elapsed")];
    assert.ok(before[0] <= 1 && Math.abs(before[1] - 120) <= 1, String(before));
    await page.clock.runFor(1000);
    await page.waitForFunction((was) => !document.body.textContent.includes(was), `Last sample${before[0]}s`);
    assert.deepEqual([await seconds("Last sample"), await seconds("Elapsed")], [before[0] + 1, before[1] + 1]);
    assert.equal(await page.getByRole("group", { name: "Time window" }).locator(".is-on").textContent(), "5m");
    assert.equal(await page.locator("svg.battery-chart-svg").count(), 4);
    await close();
  });

  test("importing shows the count and reloads the list; a refused delete shows its text", async () => {
    const { page, close } = await open("/battery/sessions", {
      answers: {
        battery_sessions: { value: SUMMARIES },
        battery_import: { value: session("imp", { sampleCount: 240 }) },
        battery_delete: { reject: "Stop the recording first" },
      },
    });
    await page.locator(".battery-session-card").first().waitFor();
    await page.getByRole("button", { name: "Import JSON" }).click();
    await page.getByText("Imported 240 samples").waitFor();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "battery_sessions").length === 2);
    const card = page.locator(".battery-session-card").first();
    await card.getByRole("button", { name: "Delete" }).click();
    await card.getByText("Delete this session?").waitFor();
    await card.getByRole("button", { name: "Delete" }).click();
    await card.locator(".battery-error").getByText("Stop the recording first").waitFor();
    assert.equal(await page.locator(".battery-session-card").count(), 2);
    await close();
  });

  test("a session's samples page by 100 with the caption; deleting goes back to the list", async () => {
    const data = { session: session("s1", { sampleCount: 250 }), samples: samples(250) };
    const { page, close } = await open("/battery/sessions/s1", { answers: { battery_session: { value: data }, battery_sessions: { value: [] } } });
    const pager = page.locator(".battery-pager");
    await pager.getByText("Page 1 of 3 · 250 samples").waitFor();
    assert.equal(await pager.getByRole("button", { name: "Previous" }).isDisabled(), true);
    assert.equal(await page.locator(".battery-table tbody tr").count(), 200);
    await pager.getByRole("button", { name: "Next" }).click();
    await pager.getByRole("button", { name: "Next" }).click();
    await pager.getByText("Page 3 of 3 · 250 samples").waitFor();
    assert.equal(await pager.getByRole("button", { name: "Next" }).isDisabled(), true);
    assert.equal(await page.locator(".battery-table tbody tr").count(), 100);
    await page.locator(".battery-actions").getByRole("button", { name: "Delete" }).click();
    await page.locator(".battery-actions").getByRole("button", { name: "Delete" }).click();
    await page.waitForURL((url) => url.pathname === "/battery/sessions");
    await page.getByText("No sessions recorded yet.").waitFor();
    await close();
  });
});
