// The live layout and heatmap pages in a real browser against the scripted desktop shell.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { layout_of, metadata } from "./layout_fixture.mjs";
import { battery, device, fake, ready, settings, use_browser } from "./support.mjs";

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
    // The pressed pill stays where the keyboard is; the previewed one is only looked at.
    const pills = () => page.locator(".layer-chips .chip").evaluateAll((chips) => chips.map((c) => `${c.className} ${c.getAttribute("aria-pressed")}`));
    assert.deepEqual(await pills(), ["chip true", "chip is-previewed false"]);
    assert.equal(await page.locator(".glow-name").textContent(), "GREEN");
    assert.equal(await page.locator('g.key[data-index="2"] .key-icon').textContent(), "\ue906");
    await fake.emit(page, "connection-event", { LayerChanged: 1 });
    await page.locator(".chip.is-previewed").waitFor({ state: "detached" });
    assert.deepEqual(await pills(), ["chip false", "chip true"]);
    assert.equal(await page.locator('g.key[data-index="1"]').getAttribute("class"), "key has-glow disabled");
    assert.deepEqual(errors, []);
    await close();
  });

  test("the halves' link enters once per state and holds its last frame; not at all with reduced motion", async () => {
    const { d, answers } = live_answers("WirelessCorvane");
    // The program's record after each reading agrees with it, as the store asks again.
    const telemetry = async (page, trrs, left) => {
      await fake.answer(page, "get_connection", { value: { ...ready({ ...d, battery: { ...battery, left, right: 60 } }), trrs } });
      await fake.emit(page, "connection-event", { Telemetry: { battery: { ...battery, left, right: 60 }, trrs } });
    };
    const record_entries = () => {
      window.__entries = [];
      document.addEventListener("animationstart", (event) => {
        const link = event.target.closest?.(".status-link");
        if (link) window.__entries.push(`${link.classList[1]} ${event.animationName}`);
      });
    };
    const entries = (page) => page.evaluate(() => window.__entries);
    const { page, close } = await open("/layout", { answers, init: record_entries });
    await page.waitForFunction(() => window.__entries.length === 2);
    assert.deepEqual(await entries(page), ["is-wireless link-line-in", "is-wireless link-mark-in"]);
    await page.evaluate(() => (document.querySelector(".status-link").__seen = true));
    await telemetry(page, false, 50);
    await page.getByText("50%").waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await page.evaluate(() => document.querySelector(".status-link").__seen), true, "a reading in the same state keeps the drawn link");
    await telemetry(page, true, 51);
    await page.waitForFunction(() => window.__entries.length === 4);
    assert.deepEqual((await entries(page)).slice(2), ["is-cabled link-line-in", "is-cabled link-mark-in"]);
    const timing = (selector) => page.locator(selector).evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.animationName, s.animationIterationCount, s.animationFillMode];
    });
    assert.deepEqual(await timing(".status-link .link-mark"), ["link-mark-in", "1", "both"]);
    await close();

    const still = await open("/layout", { answers, init: record_entries, context: { reducedMotion: "reduce" } });
    await still.page.locator(".status-link.is-wireless").waitFor();
    for (const selector of [".status-link .link-line", ".status-link .link-mark"])
      assert.equal(await still.page.locator(selector).evaluate((e) => getComputedStyle(e).animationName), "none");
    assert.deepEqual(await entries(still.page), []);
    await still.close();
  });

  test("Space typed on the keyboard does not press the focused button", async () => {
    const { answers } = live_answers("Corvane");
    const { page, close } = await open("/layout", { answers });
    await page.getByRole("button", { name: "View heatmap" }).focus();
    await page.keyboard.press(" ");
    assert.equal(new URL(page.url()).pathname, "/layout");
    await close();
  });

  test("the sign-in page in the board's place takes the keys: a spaced code is typed and Enter sends it", async () => {
    const { answers } = live_answers("Corvane");
    const { page, close } = await open("/layout", {
      answers: {
        ...answers,
        get_layout: { reject: "This layout is private. Sign in to Pellum to see its legends." },
        pellum_sign_in: { reject: "Pellum didn't accept that code. Get a new one and try again." },
      },
    });
    await page.getByLabel("Pellum sign-in code").focus();
    await page.keyboard.type("horse battery");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    await page.locator(".pellum-sign-in-error").waitFor();
    assert.deepEqual((await fake.calls(page, "pellum_sign_in")).map((c) => c.args), [{ phrase: "horse battery" }]);
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Sign in");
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

  test("the colour scale under the board shows the ramp of the theme in force", async () => {
    const ramps = [
      ["light", "rgb(221, 232, 251), rgb(180, 216, 233), rgb(217, 215, 154), rgb(243, 191, 140), rgb(252, 172, 126)"],
      ["dark", "rgb(27, 42, 82), rgb(23, 78, 99), rgb(43, 108, 106), rgb(192, 138, 94), rgb(252, 172, 126)"],
    ];
    for (const [theme, stops] of ramps) {
      const { answers } = live_answers("Corvane", { enabled: true, heatmap: { layers: [[3]] } });
      const { page, close } = await open("/layout", { answers: { ...answers, get_settings: { value: settings({ theme }) } } });
      await page.getByRole("link", { name: "Heatmap" }).click();
      await page.locator(`:root[data-theme="${theme}"] .heat-ramp`).waitFor();
      assert.equal(await page.locator(".heat-ramp").evaluate((e) => getComputedStyle(e).backgroundImage), `linear-gradient(90deg, ${stops})`, theme);
      await close();
    }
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
