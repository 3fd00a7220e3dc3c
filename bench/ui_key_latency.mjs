// Key-press latency of the live layout page in Chromium: the time from a `connection-event` Key
// arriving at the page to the pressed key's element changing, with a 76-key layout drawn, over
// 10,000 presses. Prints the median and the 99th percentile against one animation frame.
// Needs the built interface (cd ui && npm run build). Not run by CI.
//   node bench/ui_key_latency.mjs [presses]
import { device, launch, open_page, ready, serve_dist } from "../ui/e2e/support.mjs";
import { layout_of, metadata } from "../ui/e2e/layout_fixture.mjs";

const PRESSES = Number(process.argv[2] ?? 10_000);
const FRAME_MS = 1000 / 60;

const server = await serve_dist();
const browser = await launch();
const d = device("usb:1", { model: "DunmereQv" });
const { page, close } = await open_page(browser, server.url, "/layout", {
  answers: { get_connection: { value: ready(d) }, get_layout: { value: layout_of(76) }, get_metadata: { value: metadata } },
});
await page.locator('g.key[data-index="0"] .key-legend').first().waitFor();
await page.waitForTimeout(1000); // past the reveal

const times = await page.evaluate(async (presses) => {
  const svg = document.querySelector("svg.keyboard");
  const out = [];
  for (let i = 0; i < presses; i++) {
    const index = (i * 7) % 76;
    const element = svg.querySelector(`g.key[data-index="${index}"]`);
    for (const pressed of [true, false]) {
      const changed = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          observer.disconnect();
          resolve(performance.now());
        });
        observer.observe(element, { attributes: true, attributeFilter: ["class"] });
      });
      const start = performance.now();
      window.__fake.emit("connection-event", { Key: { index, pressed } });
      const end = await changed;
      if (pressed) out.push(end - start);
    }
  }
  return out;
}, PRESSES);

times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const ms = (v) => `${v.toFixed(3)} ms`;
console.log(`key presses: ${times.length} on a 76-key layout`);
console.log(`median: ${ms(at(0.5))}  (${((at(0.5) / FRAME_MS) * 100).toFixed(1)}% of a ${ms(FRAME_MS)} frame)`);
console.log(`p99:    ${ms(at(0.99))}  (${((at(0.99) / FRAME_MS) * 100).toFixed(1)}% of a frame)`);
console.log(`max:    ${ms(times[times.length - 1])}`);
await close();
await browser.close();
await server.close();
