// The four line charts of the battery pages, drawn as inline SVG with one line per keyboard half.
// Everything here is computed from the samples alone; long series are thinned to a bounded number
// of points per line, keeping each run's lowest and highest value.
import { type Component, createMemo, For, Show } from "solid-js";
import type { HalfSample, Sample } from "../../bridge/records";
import { clock } from "./battery_format";

export const WIDTH = 560;
export const HEIGHT = 200;
const LEFT = 48;
const TOP = 10;
const PLOT_W = 502;
const PLOT_H = 166;
const BOTTOM = TOP + PLOT_H;
const RIGHT = LEFT + PLOT_W;
/** Above this many samples a line is thinned; a thinned line has at most two points per run. */
export const THIN_ABOVE = 600;
const RUNS = 300;

export interface ChartSpec {
  title: string;
  value: (half: HalfSample) => number | null;
  fixed?: [number, number];
  decimals: number;
}

export const CHARTS: ChartSpec[] = [
  { title: "State of charge (%)", value: (h) => h.soc, fixed: [0, 100], decimals: 0 },
  { title: "Cell voltage (V)", value: (h) => (h.voltage_mv === null ? null : h.voltage_mv / 1000), decimals: 3 },
  { title: "Current (mA)", value: (h) => h.current_ma, decimals: 0 },
  { title: "Temperature (°C)", value: (h) => (h.temp_cdeg === null ? null : h.temp_cdeg / 100), decimals: 1 },
];

export type Window = "5m" | "30m" | "All";
export const WINDOW_MS: Record<Window, number | null> = { "5m": 300_000, "30m": 1_800_000, All: null };

/** The samples from the newest one's time minus the window on, found by binary search. */
export function cut_window(samples: readonly Sample[], window: Window): readonly Sample[] {
  const span = WINDOW_MS[window];
  if (span === null || samples.length === 0) return samples;
  const cut = Math.max(0, samples[samples.length - 1].t - span);
  let lo = 0;
  let hi = samples.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (samples[mid].t < cut) lo = mid + 1;
    else hi = mid;
  }
  return lo === 0 ? samples : samples.slice(lo);
}

export interface Axis {
  lo: number;
  hi: number;
  step: number;
}

/** The value axis: fixed, or the data's range (a flat line padded) widened to whole steps. */
export function value_axis(lo: number, hi: number, fixed?: [number, number]): Axis {
  if (fixed !== undefined) [lo, hi] = fixed;
  else if (hi - lo < Number.EPSILON) {
    const scaled = Math.abs(lo) * 0.05;
    const pad = Number.isNaN(scaled) ? 1.0 : Math.max(scaled, 1.0);
    lo -= pad;
    hi += pad;
  }
  const rough = (hi - lo) / 5;
  const k = Math.floor(Math.log10(rough));
  const unit = 10 ** k;
  const m = [1, 2, 5].find((c) => rough / unit <= c) ?? 10;
  const step = m * unit;
  if (fixed === undefined) {
    lo = step * Math.floor(lo / step);
    hi = step * Math.ceil(hi / step);
  }
  return { lo, hi, step };
}

interface Point {
  t: number;
  v: number;
  /** The first point after a gap. */
  gap: boolean;
}

/** A half's points; over THIN_ABOVE samples, each run's lowest and highest in time order. */
export function series_points(samples: readonly Sample[], side: "left" | "right", value: (h: HalfSample) => number | null): Point[] {
  const points: Point[] = [];
  const n = samples.length;
  let gap = true;
  if (n <= THIN_ABOVE) {
    for (const sample of samples) {
      const v = value(sample[side]);
      if (v === null) {
        gap = true;
        continue;
      }
      points.push({ t: sample.t, v, gap });
      gap = false;
    }
    return points;
  }
  const run = Math.ceil(n / RUNS);
  for (let start = 0; start < n; start += run) {
    let low = -1;
    let high = -1;
    let low_v = 0;
    let high_v = 0;
    for (let i = start; i < Math.min(start + run, n); ++i) {
      const v = value(samples[i][side]);
      if (v === null) continue;
      if (low < 0 || v < low_v) [low, low_v] = [i, v];
      if (high < 0 || v > high_v) [high, high_v] = [i, v];
    }
    if (low < 0) {
      gap = true;
      continue;
    }
    const first = Math.min(low, high);
    const second = Math.max(low, high);
    points.push({ t: samples[first].t, v: first === low ? low_v : high_v, gap });
    if (second !== first) points.push({ t: samples[second].t, v: second === low ? low_v : high_v, gap: false });
    gap = false;
  }
  return points;
}

export interface ChartGeometry {
  empty: boolean;
  grid: { y: number; label: string }[];
  times: { x: number; label: string; anchor: "start" | "middle" | "end" }[];
  left: string;
  right: string;
  legend: { left: string; right: string };
}

const last_value = (samples: readonly Sample[], side: "left" | "right", value: (h: HalfSample) => number | null) => {
  for (let i = samples.length - 1; i >= 0; --i) {
    const v = value(samples[i][side]);
    if (v !== null) return v;
  }
  return null;
};

export function chart_geometry(samples: readonly Sample[], spec: ChartSpec): ChartGeometry {
  const left = series_points(samples, "left", spec.value);
  const right = series_points(samples, "right", spec.value);
  const legend_of = (side: "left" | "right") => {
    const v = last_value(samples, side, spec.value);
    return v === null ? "—" : v.toFixed(spec.decimals);
  };
  const legend = { left: legend_of("left"), right: legend_of("right") };
  if (left.length === 0 && right.length === 0) return { empty: true, grid: [], times: [], left: "", right: "", legend };

  let lo = Infinity;
  let hi = -Infinity;
  for (const p of [...left, ...right]) {
    lo = Math.min(lo, p.v);
    hi = Math.max(hi, p.v);
  }
  const axis = value_axis(lo, hi, spec.fixed);
  const t_first = samples[0].t;
  const t_last = samples[samples.length - 1].t;
  const span = t_last - t_first;
  const x = (t: number) => (span === 0 ? LEFT + PLOT_W * 0.5 : LEFT + (PLOT_W * (t - t_first)) / span);
  const y = (v: number) => TOP + PLOT_H * (1 - (v - axis.lo) / (axis.hi - axis.lo));

  const decimals = Math.max(0, -Math.floor(Math.log10(axis.step)));
  const grid: ChartGeometry["grid"] = [];
  for (let i = Math.ceil(axis.lo / axis.step); axis.step * i <= axis.hi + axis.step * 0.000001; ++i) {
    const v = axis.step * i;
    grid.push({ y: y(v), label: v.toFixed(decimals) });
  }

  const times: ChartGeometry["times"] =
    span === 0
      ? [{ x: 299, label: clock(t_first), anchor: "start" }]
      : [0, 1, 2, 3, 4].map((i) => {
          const t = t_first + Math.trunc((span * i) / 4);
          return { x: x(t), label: clock(t), anchor: i === 0 ? "start" : i === 4 ? "end" : "middle" };
        });

  const path = (points: Point[]) => points.map((p) => `${p.gap ? "M" : "L"}${x(p.t).toFixed(1)} ${y(p.v).toFixed(1)}`).join("");
  return { empty: false, grid, times, left: path(left), right: path(right), legend };
}

const same_geometry = (a: ChartGeometry, b: ChartGeometry) => JSON.stringify(a) === JSON.stringify(b);

const Chart: Component<{ samples: readonly Sample[]; spec: ChartSpec }> = (props) => {
  const geometry = createMemo(() => chart_geometry(props.samples, props.spec), undefined, { equals: same_geometry });
  return (
    <figure class="battery-chart">
      <figcaption>
        <span class="battery-chart-title">{props.spec.title}</span>
        <span class="battery-legend">
          <span class="battery-dot is-left" aria-hidden="true" />
          <span class="battery-legend-value">
            <span class="sr-only">Left </span>
            {geometry().legend.left}
          </span>
          <span class="battery-dot is-right" aria-hidden="true" />
          <span class="battery-legend-value">
            <span class="sr-only">Right </span>
            {geometry().legend.right}
          </span>
        </span>
      </figcaption>
      <Show when={!geometry().empty} fallback={<p class="battery-chart-empty">No data</p>}>
        <svg class="battery-chart-svg" role="img" aria-label={props.spec.title} viewBox={`0 0 ${WIDTH} ${HEIGHT}`}>
          <For each={geometry().grid}>
            {(tick) => (
              <>
                <line class="battery-grid" x1={LEFT} x2={RIGHT} y1={tick.y} y2={tick.y} />
                <text class="battery-axis" x={42} y={tick.y + 4} text-anchor="end">
                  {tick.label}
                </text>
              </>
            )}
          </For>
          <For each={geometry().times}>
            {(tick) => (
              <text class="battery-axis" x={tick.x} y={194} text-anchor={tick.anchor}>
                {tick.label}
              </text>
            )}
          </For>
          <line class="battery-baseline" x1={LEFT} y1={BOTTOM} x2={RIGHT} y2={BOTTOM} />
          <path class="battery-line is-left" d={geometry().left} />
          <path class="battery-line is-right" d={geometry().right} />
        </svg>
      </Show>
    </figure>
  );
};

/** The four charts over the given samples. */
export const BatteryCharts: Component<{ samples: readonly Sample[] }> = (props) => (
  <div class="battery-charts">
    <For each={CHARTS}>{(spec) => <Chart samples={props.samples} spec={spec} />}</For>
  </div>
);
