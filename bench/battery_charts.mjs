// The battery charts over 10,000 samples (close to three hours) and 604,800 samples (a week at one a
// second): the time to compute each chart's drawing and the number of points of each line, then
// the time the session page in Chromium takes from the program's answer to its four charts drawn.
// Needs the built interface (cd ui && npm run build). Not run by CI.
//   node bench/battery_charts.mjs [runs]
import { fileURLToPath } from "node:url";
import { launch, open_page, serve_dist } from "../ui/e2e/support.mjs";

const RUNS = Number(process.argv[2] ?? 5);
const UI = fileURLToPath(new URL("../ui/", import.meta.url));
const { createServer } = await import(new URL("../ui/node_modules/vite/dist/node/index.js", import.meta.url).href);

/** A recording a second apart: both halves discharging with noise, the right half's current
 *  missing for one sample in 997 and for a stretch in the middle. */
function recording(n) {
  const start = Date.UTC(2026, 2, 1);
  const out = new Array(n);
  for (let i = 0; i < n; ++i) {
    const noise = Math.sin(i * 12.9898) * 43758.5453;
    const jitter = Math.round((noise - Math.floor(noise)) * 20) - 10;
    const quiet = i % 997 === 0 || (i > n * 0.45 && i < n * 0.46);
    out[i] = {
      t: start + i * 1000,
      left: { soc: 100 - Math.floor((i * 100) / n), voltage_mv: 4150 - Math.floor((i * 800) / n), current_ma: -40 + jitter, temp_cdeg: 2500 + (i % 300) },
      right: { soc: 98 - Math.floor((i * 98) / n), voltage_mv: 4120 - Math.floor((i * 780) / n), ...(quiet ? {} : { current_ma: -35 + jitter }), temp_cdeg: 2450 + (i % 200) },
    };
  }
  return out;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const points = (d) => (d.match(/[ML]/g) ?? []).length;
const SIZES = [10_000, 604_800];

// ---- the chart module alone, in Node ----------------------------------------------------------
const vite = await createServer({ root: UI, configFile: `${UI}vite.config.ts`, server: { middlewareMode: true, hmr: false }, appType: "custom", logLevel: "error" });
const chart = await vite.ssrLoadModule("/src/pages/battery/battery_chart.tsx");
const { decode, list } = await vite.ssrLoadModule("/src/bridge/decode.ts");
const { Sample } = await vite.ssrLoadModule("/src/bridge/records.ts");
const data = new Map();
console.log(`chart computation, median of ${RUNS} runs (Node ${process.version})`);
for (const n of SIZES) {
  const decoded = decode(list(Sample), recording(n));
  if (!decoded.ok) throw new Error(decoded.error);
  data.set(n, decoded.value);
  for (const spec of chart.CHARTS) {
    const times = [];
    let geometry;
    for (let run = 0; run < RUNS; ++run) {
      const start = performance.now();
      geometry = chart.chart_geometry(decoded.value, spec);
      times.push(performance.now() - start);
    }
    console.log(
      `  ${String(n).padStart(7)} samples  ${spec.title.padEnd(20)} ${median(times).toFixed(2).padStart(8)} ms   points: left ${points(geometry.left)}, right ${points(geometry.right)} (sub-paths ${(geometry.right.match(/M/g) ?? []).length})`,
    );
  }
}
await vite.close();

// ---- the session page in Chromium -------------------------------------------------------------
const server = await serve_dist();
const browser = await launch();
console.log(`session page in Chromium, from the answer to four charts drawn, median of ${RUNS} runs`);
for (const n of SIZES) {
  const session = { id: "bench", transport: "usb", deviceName: "Wireless Corvane", startedAt: data.get(n)[0].t, sampleCount: n };
  const times = [];
  for (let run = 0; run < RUNS; ++run) {
    const { page, close } = await open_page(browser, server.url, "/battery/sessions/bench", { answers: { battery_session: { hold: true } } });
    await page.waitForFunction(() => window.__fake.held.battery_session?.length === 1);
    // Made inside the page: handing over a week of samples from here would cost more than drawing it.
    await page.evaluate(`window.__bench = { session: ${JSON.stringify(session)}, samples: (${recording})(${n}) }`);
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const start = performance.now();
          const observer = new MutationObserver(() => {
            if (document.querySelectorAll("path.battery-line").length < 8) return;
            observer.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - start));
          });
          observer.observe(document.body, { childList: true, subtree: true });
          window.__fake.release("battery_session", window.__bench);
        }),
    );
    times.push(ms);
    await close();
  }
  console.log(`  ${String(n).padStart(7)} samples  ${median(times).toFixed(1).padStart(8)} ms (statistics, table page and charts included)`);
}
await browser.close();
await server.close();
