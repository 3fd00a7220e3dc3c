// The first screen paints from the start page's own styles: it waits neither for the compiled module
// nor for the sheets of other pages, and a page opened directly shows nothing of itself before its
// own sheet applies.
import assert from "node:assert/strict";
import { test } from "node:test";
import { use_browser } from "./support.mjs";

const open = use_browser();

/**
 * Holds every request matching `pattern` until `release()`; `first()` settles at the first one, or
 * fails if none has come 10 s after the test began to wait for it.
 */
async function held(ctx, pattern) {
  let release;
  let asked;
  const released = new Promise((resolve) => (release = resolve));
  const seen = new Promise((resolve) => (asked = resolve));
  await ctx.route(pattern, async (route) => {
    asked();
    await released;
    await route.continue();
  });
  const first = () => {
    let bound;
    const late = new Promise((_, reject) => {
      bound = setTimeout(() => reject(new Error(`nothing asked for ${pattern} within 10000 ms`)), 10_000);
    });
    return Promise.race([seen, late]).finally(() => clearTimeout(bound));
  };
  return { release, first };
}

const linked_sheets = (page) =>
  page.evaluate(() => [...document.styleSheets].filter((s) => s.href !== null).map((s) => new URL(s.href).pathname));

test("the keyboards page shows, styled, while the compiled module is still on its way", async () => {
  let module;
  const { page, errors, close } = await open("/", {
    routes: async (ctx) => (module = await held(ctx, "**/*_bg.wasm")),
    wait_until: "commit",
  });
  await page.getByRole("heading", { name: "Tarnell" }).waitFor();
  await module.first();
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".wordmark")).fontSize), "28px");
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".topbar")).position), "sticky");
  assert.deepEqual(await linked_sheets(page), [], "no other page's sheet is asked for");

  const started = page.evaluate(() => new Promise((resolve) => addEventListener("tarnell-started", () => resolve(true))));
  module.release();
  assert.equal(await started, true);
  assert.deepEqual(errors, []);
  await close();
});

test("a page opened directly shows nothing of itself until its sheet applies", async () => {
  let sheet;
  // The page's clock stands still, so its bound on a sheet that does not answer never runs out
  // while the test holds the sheet: only the sheet's own arrival can let the page show.
  const { page, errors, close } = await open("/settings", {
    routes: async (ctx) => (sheet = await held(ctx, "**/settings-*.css")),
    paused_clock: true,
    wait_until: "commit",
  });
  await sheet.first();
  assert.equal(await page.locator("main.content").innerHTML(), "", "the page waits for its sheet");
  sheet.release();
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  const sheets = await linked_sheets(page);
  assert.equal(sheets.length, 1);
  assert.match(sheets[0], /^\/settings-[0-9a-f]{16}\.css$/);
  assert.ok(await page.evaluate(() => [...document.styleSheets].every((s) => s.cssRules.length > 0)));
  assert.deepEqual(errors, []);
  await close();
});

test("each page opened directly wears its own sheet and no other page's", async () => {
  const pages = [
    ["/flash", "No keyboard chosen", "flash"],
    ["/smart-layers", "Welcome to smart layers", "smart"],
    ["/battery/stats", "Battery telemetry", "battery"],
    ["/settings", "Settings", "settings"],
  ];
  for (const [path, heading, sheet] of pages) {
    const { page, errors, close } = await open(path);
    await page.getByRole("heading", { name: heading }).waitFor();
    const sheets = await linked_sheets(page);
    assert.equal(sheets.length, 1, `${path}: ${sheets}`);
    assert.match(sheets[0], new RegExp(`^/${sheet}-[0-9a-f]{16}\\.css$`));
    assert.deepEqual(errors, [], path);
    await close();
  }
});
