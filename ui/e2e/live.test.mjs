// The live layout and heatmap pages in a real browser against the scripted desktop shell.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { layout_of, metadata } from "./layout_fixture.mjs";
import { device, fake, ready, use_browser } from "./support.mjs";

const open = use_browser();

const live_answers = (model, heatmap = { enabled: false, heatmap: { layers: [] } }) => {
  const d = device("usb:1", { model });
  return {
    d,
    answers: {
      get_connection: { value: ready(d) },
      get_layout: { value: layout_of(76) },
      get_metadata: { value: metadata },
      get_heatmap: { value: heatmap },
    },
  };
};

describe("live layout", () => {
  test("draws the layout's legends, lights a pressed key alone, and follows the keyboard's layer", async () => {
    const { answers } = live_answers("DunmereQv");
    const { page, errors, close } = await open("/layout", { answers });
    const keys = page.locator("svg.keyboard g.key");
    await page.locator('g.key[data-index="0"] .key-legend').first().waitFor();
    assert.equal(await keys.count(), 76);
    assert.equal(await page.locator('g.key[data-index="0"]').getAttribute("class"), "key magic");
    // Every change the press makes to the drawing, as the keys it touched.
    await page.evaluate(() => {
      window.__changed = [];
      new MutationObserver((records) => {
        for (const r of records) window.__changed.push(r.target.closest?.("g.key")?.dataset.index ?? r.target.nodeName);
      }).observe(document.querySelector("svg.keyboard"), { subtree: true, attributes: true, childList: true, characterData: true });
    });
    await fake.emit(page, "connection-event", { Key: { index: 40, pressed: true } });
    await page.evaluate(() => new Promise(requestAnimationFrame));
    assert.deepEqual(await page.evaluate(() => window.__changed), ["40"]);
    assert.equal(await page.locator('g.key[data-index="40"]').getAttribute("class"), "key is-pressed");
    // The second layer: its glow, its glyph legends and its transparent keys.
    await page.getByRole("button", { name: /^Layer 1/ }).click();
    await page.locator(".chip.is-previewed").waitFor();
    assert.equal(await page.locator(".glow-name").textContent(), "GREEN");
    assert.equal(await page.locator('g.key[data-index="2"] .key-icon').textContent(), "\ue906");
    await fake.emit(page, "connection-event", { LayerChanged: 1 });
    await page.locator(".chip.is-previewed").waitFor({ state: "detached" });
    assert.equal(await page.locator('g.key[data-index="1"]').getAttribute("class"), "key has-glow disabled");
    assert.deepEqual(errors, []);
    await close();
  });

  test("Space typed on the keyboard does not press the focused button", async () => {
    const { answers } = live_answers("Corvane");
    const { page, close } = await open("/layout", { answers });
    await page.getByRole("button", { name: "View heatmap" }).focus();
    await page.keyboard.press(" ");
    assert.equal(new URL(page.url()).pathname, "/layout");
    await close();
  });
});

describe("heatmap", () => {
  test("the intro starts recording and does not return after a stop; Clear asks first", async () => {
    const { answers } = live_answers("Corvane", { enabled: false, heatmap: { layers: [[3, 1]] } });
    const { page, close } = await open("/layout", { answers });
    await page.getByRole("link", { name: "Heatmap" }).click();
    const intro = page.locator(".modal-backdrop.heat-intro");
    await intro.getByRole("button", { name: "Start recording" }).click();
    await page.locator(".heat-record.is-recording").waitFor();
    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    assert.equal(await intro.count(), 0);
    const puts = async () => (await fake.calls(page, "put_heatmap")).map((c) => c.args.record);
    assert.deepEqual((await puts()).map((r) => r.enabled), [true, false]);

    assert.equal(await page.locator(".badge.heat-total").textContent(), "4");
    await page.getByRole("button", { name: "Clear" }).click();
    await page.getByRole("button", { name: "Are you sure?" }).waitFor();
    assert.equal((await puts()).length, 2);
    await page.getByRole("button", { name: "Are you sure?" }).click();
    await page.waitForFunction(() => document.querySelector(".badge.heat-total")?.textContent === "0");
    assert.deepEqual((await puts()).at(-1).heatmap.layers, [[0, 0]]);
    await close();
  });

  test("a failed save shows its line", async () => {
    const { answers } = live_answers("Corvane", { enabled: true, heatmap: { layers: [[3]] } });
    const { page, close } = await open("/layout", {
      answers: { ...answers, put_heatmap: { reject: "No space left on device" } },
    });
    await page.getByRole("link", { name: "Heatmap" }).click();
    await page.getByRole("button", { name: "Stop recording" }).click();
    assert.equal(await page.locator(".heat-save-error").textContent(), "could not store the heatmap: No space left on device");
    await close();
  });
});
