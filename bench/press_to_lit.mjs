// Press to lit in the real program: the end-to-end tests' executable in its WebKitGTK window, its
// simulated keyboard pressed over the control socket, the time from the press to the key's
// element taking the pressed class in the page. Both ends read the system's wall clock
// (performance.timeOrigin + performance.now() in this process and in the web process), so the
// figure includes the control socket, the 64-report link, the link worker, the session, the
// application and the web view. Every thread wake-up on a shared machine has a tail of its own, so
// each run also times the harness's own hops, the floor: between presses, a control socket round
// trip that asks the simulation a question (no keyboard report) and a page round trip through the
// shell that the program answers at once, each on the same wall clocks. Prints the percentiles of
// each run, the floor's and the ratio of the p99s, and their spread; the goal is press to lit
// p99 <= 1.5 times the floor's. bench/ui_key_latency.mjs stays the page-only figure (Chromium, no program).
// Needs a display and a session bus, like the desktop end-to-end tests; run by hand:
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
//     env TARNELL_BINARY=build/app/tarnell-e2e node bench/press_to_lit.mjs [presses per run] [runs]
import { setTimeout as delay } from 'node:timers/promises';
import { performance } from 'node:perf_hooks';

import { startConfigurator } from '../e2e/lib/configurator.mjs';
import { startSimulatedProgram } from '../e2e/lib/sim.mjs';
import { trayMenu } from '../e2e/lib/tray.mjs';

const PRESSES = Number(process.argv[2] ?? 400);
const RUNS = Number(process.argv[3] ?? 5);
const GOAL_RATIO = 1.5;
const TIMEOUT = 15000;
// Column 2, row 10 of the Corvane's matrix is key 44.
const KEY = { col: 2, row: 10, index: 44 };

const wallNow = () => performance.timeOrigin + performance.now();

async function waitFor(driver, what, check) {
  await driver.wait(async () => {
    try {
      return await check();
    } catch {
      return false;
    }
  }, TIMEOUT, what);
}

async function findOne(driver, css) {
  let found;
  await waitFor(driver, css, async () => (found = (await driver.findElements({ css }))[0]) !== undefined);
  return found;
}

/** Starts the program, plugs and connects a Corvane and opens its live layout from the tray. */
async function openLiveLayout(program, sim) {
  const { driver } = program;
  await findOne(driver, '.topbar');
  const device = await sim.run('plug 1977 BENCH');
  let connect;
  await waitFor(driver, 'the Connect button', async () =>
    (connect = (await driver.findElements({ xpath: "//button[normalize-space()='Connect']" }))[0]) !== undefined);
  await connect.click();
  await waitFor(driver, 'connected', async () => (await driver.findElements({ xpath: "//button[normalize-space()='Connected']" })).length > 0);
  const menu = await trayMenu(program);
  let item;
  await waitFor(driver, 'the tray lists the keyboard', async () => (item = await menu.itemId('Corvane')) !== undefined);
  await menu.click(item);
  const legend = await findOne(driver, `g.key[data-index="${KEY.index}"] .key-legend`);
  await waitFor(driver, 'the drawing is shown', async () => (await legend.getText()) !== '');
  await delay(1000); // past the reveal
  return device;
}

/** Records, in the page, every change of the key's pressed class with the web process's wall time. */
async function watchKey(driver) {
  await driver.executeScript(`
    window.__lit = [];
    window.__arrived = [];
    window.__TARNELL__.listen('connection-event', (event) => {
      if (event.payload && event.payload.Key) window.__arrived.push(performance.timeOrigin + performance.now());
    });
    const selector = 'g.key[data-index="${KEY.index}"]';
    let last = document.querySelector(selector)?.classList.contains('is-pressed') ?? false;
    // The whole page is watched: the drawing may be replaced, the key's element with it.
    new MutationObserver((records) => {
      const now = performance.timeOrigin + performance.now();
      for (const record of records) {
        if (!(record.target instanceof Element) || !record.target.matches(selector)) continue;
        const pressed = record.target.classList.contains('is-pressed');
        if (pressed !== last) window.__lit.push({ pressed, t: now });
        last = pressed;
      }
    }).observe(document.body, { attributes: true, attributeFilter: ['class'], subtree: true });
  `);
}

/** The page's clock resolution: the smallest step of performance.now() seen over many reads. */
async function pageResolution(driver) {
  return driver.executeScript(`
    let smallest = Infinity;
    let previous = performance.now();
    for (let i = 0; i < 200000; ++i) {
      const now = performance.now();
      if (now > previous) smallest = Math.min(smallest, now - previous);
      previous = now;
    }
    return smallest;
  `);
}

function percentile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

/**
 * One floor sample: a control socket round trip with no keyboard report behind it, and a page
 * round trip through the shell's bridge that the shell answers itself (leaving an event nobody
 * listens to), timed in the page; their sum is the harness's own part of a press.
 */
async function floorSample(driver, sim, device) {
  const t = wallNow();
  await sim.run(`freeze-state ${device}`);
  const control = wallNow() - t;
  const page = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const start = performance.timeOrigin + performance.now();
    const answered = () => done(performance.timeOrigin + performance.now() - start);
    window.__TARNELL__.invoke('plugin:event|unlisten', { event: 'tlx-bench-floor' }).then(answered, answered);
  `);
  return control + page;
}

async function run(program, sim, device) {
  const { driver } = program;
  const sent = [];
  const floor = [];
  for (let i = 0; i < PRESSES; ++i) {
    for (const pressed of [true, false]) {
      const t = wallNow();
      await sim.run(`${pressed ? 'press' : 'release'} ${device} ${KEY.col} ${KEY.row}`);
      sent.push({ pressed, t });
      // 30 to 50 ms apart, a fast typist's pace, and never in step with the page's frames; the
      // floor is timed halfway, once the press has been drawn.
      const gap = 30 + Math.random() * 20;
      await delay(gap / 2);
      if (pressed) {
        floor.push(await floorSample(driver, sim, device));
      }
      await delay(gap / 2);
    }
  }
  // Every change is taken before the next run starts, however far behind the page is.
  const until = Date.now() + TIMEOUT;
  while ((await driver.executeScript('return window.__lit.length;')) < sent.length && Date.now() < until) await delay(100);
  const seen = await driver.executeScript('return window.__lit.splice(0);');
  const arrived = await driver.executeScript('return window.__arrived.splice(0);');
  // Each press and each release changes the class once, in order: the k-th change answers the
  // k-th of them (a change of the wrong kind means one went unseen, and is counted).
  // The key event's arrival at the page splits each figure into the program's part (press to
  // event) and the page's (event to class).
  const latencies = [];
  const program_part = [];
  const page_part = [];
  let missing = Math.max(0, sent.length - seen.length);
  for (let k = 0; k < Math.min(sent.length, seen.length); ++k) {
    if (seen[k].pressed !== sent[k].pressed) {
      ++missing;
      continue;
    }
    if (!sent[k].pressed) continue;
    latencies.push(seen[k].t - sent[k].t);
    if (arrived.length === sent.length) {
      program_part.push(arrived[k] - sent[k].t);
      page_part.push(seen[k].t - arrived[k]);
    }
  }
  const figures = (values) => {
    values.sort((a, b) => a - b);
    return { p50: percentile(values, 0.5), p99: percentile(values, 0.99), p999: percentile(values, 0.999), max: values[values.length - 1] };
  };
  const result = { presses: latencies.length, missing, ...figures(latencies), program: figures(program_part), page: figures(page_part) };
  result.floor = figures(floor);
  result.ratio = result.p99 / result.floor.p99;
  return result;
}

const ms = (value) => `${value.toFixed(2)} ms`;

const configurator = await startConfigurator();
const { program, sim } = await startSimulatedProgram({ TLX_SIM_PELLUM_URL: configurator.url });
try {
  const device = await openLiveLayout(program, sim);
  await watchKey(program.driver);
  const resolution = await pageResolution(program.driver);
  // NOTE: WebKit counts performance.now() in whole milliseconds for pages that are not isolated,
  // so a change is stamped up to one step early: every figure may be short by that much.
  console.log(`page clock resolution: ${resolution.toFixed(3)} ms (figures may be short by up to that); ${PRESSES} presses per run`);
  const results = [];
  for (let i = 1; i <= RUNS; ++i) {
    const figures = await run(program, sim, device);
    results.push(figures);
    console.log(`run ${i}: ${figures.presses} presses lit, ${figures.missing} changes not seen; ` +
      `p50 ${ms(figures.p50)}  p99 ${ms(figures.p99)}  p99.9 ${ms(figures.p999)}  max ${ms(figures.max)}`);
    for (const [name, part] of [['press to event at the page', figures.program], ['event to lit', figures.page], ['floor (control and page round trips)', figures.floor]]) {
      if (part.p50 !== undefined) console.log(`  ${name}: p50 ${ms(part.p50)}  p99 ${ms(part.p99)}  max ${ms(part.max)}`);
    }
    console.log(`  press to lit p99 over the floor's: ${figures.ratio.toFixed(2)}`);
  }
  const range = (values, show) => `${show(Math.min(...values))} .. ${show(Math.max(...values))}`;
  const spread = (key) => range(results.map((r) => r[key]), ms);
  console.log(`spread over ${RUNS} runs: p50 ${spread('p50')}  p99 ${spread('p99')}  p99.9 ${spread('p999')}`);
  console.log(`  floor: p50 ${range(results.map((r) => r.floor.p50), ms)}  p99 ${range(results.map((r) => r.floor.p99), ms)}`);
  console.log(`  press to lit p99 over the floor's: ${range(results.map((r) => r.ratio), (v) => v.toFixed(2))}`);
  // Each run's ratio holds the press against the floor timed beside it, on the same machine's load.
  const worst = results.reduce((a, b) => (b.ratio > a.ratio ? b : a));
  // The page's clock may stamp the lit change up to one step early, and the floor's page part by as much either way.
  const atMost = (worst.p99 + resolution) / Math.max(worst.floor.p99 - resolution, resolution);
  const verdict = atMost <= GOAL_RATIO ? 'met' : worst.ratio <= GOAL_RATIO ? 'met only within the page clock\'s resolution' : 'NOT met';
  console.log(`goal: press to lit p99 <= ${GOAL_RATIO} times the floor's: worst run ${worst.ratio.toFixed(2)} times ` +
    `(${ms(worst.p99)} over ${ms(worst.floor.p99)}, at most ${atMost.toFixed(2)} times), ${verdict}`);
} finally {
  sim.close();
  await program.stop();
  await configurator.close();
}
