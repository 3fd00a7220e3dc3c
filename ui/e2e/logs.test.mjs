// The logs sheet in a real browser against a scripted desktop shell.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { fake, log_entry, use_browser } from "./support.mjs";

const open = use_browser();

const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const snapshot = (seqs, started_ms = Date.now()) => ({ started_ms, entries: seqs.map((s) => log_entry(s)) });
const row_ids = (page) => page.locator("#logs li.entry").evaluateAll((rows) => rows.map((row) => row.id));
const logs_button = (page) => page.locator(".logs-button");

describe("entries", () => {
  test("events that arrive before the snapshot are shown once", async () => {
    const { page, close } = await open("/", { answers: { get_logs: { hold: true } } });
    for (const seq of range(118, 125)) await fake.emit(page, "log-entry", log_entry(seq));
    await fake.release(page, "get_logs", snapshot(range(1, 120)));
    await logs_button(page).click();
    await page.locator("#log-entry-125").waitFor();
    assert.deepEqual(await row_ids(page), range(1, 125).map((s) => `log-entry-${s}`));
    assert.match(await page.locator(".sheet-since").textContent(), /^Since Tarnell started today at \d\d:\d\d · 125 entries$/);
    await close();
  });

  test("the 5001st entry drops the oldest", async () => {
    const { page, close } = await open("/", { answers: { get_logs: { value: snapshot(range(1, 5000)) } } });
    await fake.emit(page, "log-entry", log_entry(5001));
    await logs_button(page).click();
    await page.locator("#log-entry-5001").waitFor();
    const ids = await row_ids(page);
    assert.equal(ids.length, 5000);
    assert.equal(ids[0], "log-entry-2");
    await close();
  });

  test("a row shows its level, time, topic, message and detail", async () => {
    const entry = log_entry(7, "Error", { target: "vorn_core::flash::dfu", message: "Write failed", detail: "pipe error" });
    const { page, close } = await open("/", { answers: { get_logs: { value: { started_ms: 0, entries: [entry] } } } });
    await logs_button(page).click();
    const row = page.locator("#log-entry-7");
    assert.equal(await row.getAttribute("class"), "entry is-error");
    assert.equal(await row.locator(".lvl").textContent(), "Error: ");
    assert.equal(await row.locator("time").getAttribute("datetime"), new Date(entry.at_ms).toISOString());
    assert.match(await row.locator("time").textContent(), /^\d\d:\d\d:\d\d$/);
    assert.equal(await row.locator(".topic").textContent(), "Update");
    assert.equal(await row.locator(".detail").textContent(), "pipe error");
    await close();
  });
});

describe("problems", () => {
  test("a warning while closed marks the logs button until the sheet opens", async () => {
    const { page, close } = await open("/");
    assert.equal(await logs_button(page).getAttribute("aria-label"), "Logs");
    await fake.emit(page, "log-entry", log_entry(1, "Warn"));
    assert.equal(await logs_button(page).getAttribute("aria-label"), "Logs, new problems");
    assert.equal(await logs_button(page).locator(".dot").count(), 1);
    await logs_button(page).click();
    assert.equal(await logs_button(page).getAttribute("aria-label"), "Logs");
    assert.equal(await logs_button(page).locator(".dot").count(), 0);
    await close();
  });

  test("the filter shows problems only, with their count, and says when there are none", async () => {
    const { page, close } = await open("/");
    await logs_button(page).click();
    const empty = page.locator(".log-empty");
    assert.equal(await empty.textContent(), "Nothing logged yet.");
    await page.getByRole("button", { name: "Problems" }).click();
    assert.equal(await empty.textContent(), "No problems since Tarnell started.");
    assert.equal(await page.locator(".filter .count").isHidden(), true);
    await fake.emit(page, "log-entry", log_entry(1, "Info"));
    await fake.emit(page, "log-entry", log_entry(2, "Error"));
    assert.deepEqual(await row_ids(page), ["log-entry-2"]);
    assert.equal(await page.locator(".filter .count").textContent(), "1");
    await close();
  });
});

describe("copy and save", () => {
  const copy = (page) => page.locator(".sheet-tools .btn").nth(0);
  const save = (page) => page.locator(".sheet-tools .btn").nth(1);
  const status = (page) => page.locator("#logs [role=status]").textContent();

  test("copy shows its result for 2.5 s; a failure says so", async () => {
    const { page, close } = await open("/", { clock: true });
    await logs_button(page).click();
    await copy(page).click();
    await page.locator(".btn.is-done").waitFor();
    assert.equal(await copy(page).textContent(), "Copied");
    assert.equal(await status(page), "Logs copied.");
    const [call] = await fake.calls(page, "copy_logs");
    assert.match(call.args.exportedAt, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.match(call.args.startedAt, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    await page.clock.runFor(2400);
    assert.equal(await copy(page).textContent(), "Copied");
    await page.clock.runFor(200);
    assert.equal(await copy(page).textContent(), "Copy all");
    assert.equal(await status(page), "");

    await fake.answer(page, "copy_logs", { reject: "clipboard busy" });
    await copy(page).click();
    await page.waitForFunction(() => document.querySelector("#logs [role=status]").textContent !== "");
    assert.equal(await copy(page).textContent(), "Couldn't copy all");
    assert.equal(await status(page), "Couldn't copy the logs.");
    await close();
  });

  test("save: written, cancelled, failed", async () => {
    const { page, close } = await open("/", { clock: true, answers: { save_logs: { value: true } } });
    await logs_button(page).click();
    await save(page).click();
    await page.locator(".btn.is-done").waitFor();
    assert.equal(await save(page).textContent(), "Saved");
    assert.equal(await status(page), "Logs saved.");
    const [call] = await fake.calls(page, "save_logs");
    assert.match(call.args.fileName, /^tarnell-logs-\d{4}-\d\d-\d\d-\d{4}\.txt$/);
    await page.clock.runFor(2500);
    assert.equal(await save(page).textContent(), "Save to file");

    await fake.answer(page, "save_logs", { value: false });
    await save(page).click();
    await page.clock.runFor(10);
    assert.equal((await fake.calls(page, "save_logs")).length, 2);
    assert.equal(await save(page).textContent(), "Save to file");
    assert.equal(await status(page), "");

    await fake.answer(page, "save_logs", { reject: "disk full" });
    await save(page).click();
    await page.waitForFunction(() => document.querySelector("#logs [role=status]").textContent !== "");
    assert.equal(await save(page).textContent(), "Couldn't save to file");
    assert.equal(await status(page), "Couldn't save the logs.");
    await close();
  });
});

describe("the sheet", () => {
  test("heights: normal, full, and the page padding while open", async () => {
    const { page, close } = await open("/");
    const sheet = page.locator("#logs");
    await logs_button(page).click();
    await page.waitForFunction(() => getComputedStyle(document.querySelector("#logs")).transform === "none");
    const normal = await sheet.boundingBox();
    assert.equal(normal.height, 400); // min(56 % of 800, 400)
    assert.equal(await page.locator(".content").evaluate((el) => getComputedStyle(el).paddingBottom), "400px");
    await page.getByRole("button", { name: "Expand logs" }).click();
    const full = await sheet.boundingBox();
    assert.equal(full.y, 48);
    await page.getByRole("button", { name: "Shrink logs" }).click();
    await page.setViewportSize({ width: 700, height: 800 });
    assert.equal((await sheet.boundingBox()).height, 576); // 72 % of 800 in a narrow window
    await page.getByRole("button", { name: "Close logs" }).click();
    assert.doesNotMatch(await sheet.getAttribute("class"), /is-open/);
    await close();
  });

  test("scrolled up, new entries bring up the jump button instead of moving the list", async () => {
    const { page, close } = await open("/", { answers: { get_logs: { value: snapshot(range(1, 200)) } } });
    await logs_button(page).click();
    const wrap = page.locator(".log-wrap");
    await page.waitForFunction(() => {
      const el = document.querySelector(".log-wrap");
      return el.scrollHeight - el.clientHeight - el.scrollTop < 24;
    });
    await wrap.evaluate((el) => el.scrollTo(0, 0));
    await wrap.evaluate((el) => new Promise((done) => requestAnimationFrame(() => done(el.scrollTop))));
    await fake.emit(page, "log-entry", log_entry(201));
    await page.getByRole("button", { name: "New entries" }).waitFor();
    assert.equal(await wrap.evaluate((el) => el.scrollTop), 0);
    assert.match(await page.locator("#log-entry-201").getAttribute("class"), /is-new/);
    await page.getByRole("button", { name: "New entries" }).click();
    await page.getByRole("button", { name: "New entries" }).waitFor({ state: "detached" });
    await close();
  });
});
