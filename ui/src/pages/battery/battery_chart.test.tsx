import { render } from "solid-js/web";
import { describe, expect, test } from "vitest";
import type { HalfSample, Sample } from "../../bridge/records";
import { BatteryCharts, CHARTS, chart_geometry, cut_window, value_axis } from "./battery_chart";
import { charge_rate, duration, minutes, rate } from "./battery_format";

const EMPTY: HalfSample = {
  soc: null, voltage_mv: null, current_ma: null, temp_cdeg: null, tte_min: null, ttf_min: null,
  chg_status: null, chg_error: null, chg_sensor: null, source: null, charging: null, vbus: null,
};
const at = (t: number, left: Partial<HalfSample>, right: Partial<HalfSample> = left): Sample => ({
  t, left: { ...EMPTY, ...left }, right: { ...EMPTY, ...right }, combinedSoc: null, usb: null, errors: null,
});
const [SOC, VOLTAGE, CURRENT, TEMP] = CHARTS;
const sub_paths = (d: string) => d.split("M").length - 1;
const points_of = (d: string) => [...d.matchAll(/[ML](-?[\d.]+) (-?[\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);

describe("value axis", () => {
  test.each([
    ["state of charge always spans 0 to 100", 40, 41, [0, 100], { lo: 0, hi: 100, step: 20 }],
    ["a flat 25.0 °C is padded by 1.25", 25, 25, undefined, { lo: 23.5, hi: 26.5, step: 0.5 }],
    ["a flat 3.900 V is padded by 1.0, not 0.195", 3.9, 3.9, undefined, { lo: 2.5, hi: 5, step: 0.5 }],
    ["a flat 0 is padded by 1.0", 0, 0, undefined, { lo: -1, hi: 1, step: 0.5 }],
    ["a current from -46 to -35", -46, -35, undefined, { lo: -50, hi: -35, step: 5 }],
  ] as const)("%s", (_, lo, hi, fixed, want) => {
    const axis = value_axis(lo, hi, fixed as [number, number] | undefined);
    expect(axis.lo).toBeCloseTo(want.lo, 12);
    expect(axis.hi).toBeCloseTo(want.hi, 12);
    expect(axis.step).toBeCloseTo(want.step, 12);
  });

  test("grid lines and labels: 0 to 100 by 20 for charge, one decimal for a flat temperature", () => {
    const samples = [at(0, { soc: 40, temp_cdeg: 2500 }), at(1000, { soc: 41, temp_cdeg: 2500 })];
    expect(chart_geometry(samples, SOC).grid.map((g) => g.label)).toEqual(["0", "20", "40", "60", "80", "100"]);
    expect(chart_geometry(samples, TEMP).grid.map((g) => g.label)).toEqual(["23.5", "24.0", "24.5", "25.0", "25.5", "26.0", "26.5"]);
    expect(chart_geometry(samples, SOC).grid.map((g) => g.y)).toEqual([176, 142.8, 109.6, 76.4, 43.2, 10].map((y) => expect.closeTo(y, 9)));
  });
});

describe("lines", () => {
  test("10,000 samples draw at most 602 points per line and keep each run's extremes", () => {
    // A saw tooth with one spike up and one down in the middle of the recording.
    const samples = Array.from({ length: 10_000 }, (_, i) => at(i * 1000, { current_ma: i === 5003 ? 900 : i === 5020 ? -900 : (i % 50) - 25 }));
    const g = chart_geometry(samples, CURRENT);
    const points = points_of(g.left);
    expect(points.length).toBeLessThanOrEqual(602);
    expect(points.length).toBeGreaterThan(300);
    const ys = points.map((p) => p[1]);
    // The axis runs from -1000 to 1000: +900 is drawn at y 18.3, -900 at y 167.7.
    expect(Math.min(...ys)).toBeCloseTo(18.3, 5);
    expect(Math.max(...ys)).toBeCloseTo(167.7, 5);
    expect(points.every((p, i) => i === 0 || p[0] >= points[i - 1][0])).toBe(true);
    expect(sub_paths(g.left)).toBe(1);
  });

  test("600 samples are drawn point for point", () => {
    const samples = Array.from({ length: 600 }, (_, i) => at(i, { soc: i % 100 }));
    expect(points_of(chart_geometry(samples, SOC).left)).toHaveLength(600);
  });

  test("a right half without current for a while splits its line in two; the path's exact form", () => {
    const samples = [0, 1, 2, 3].map((i) => at(i * 1000, { current_ma: -10 }, { current_ma: i === 1 ? null : -20 }));
    const g = chart_geometry(samples, CURRENT);
    expect(sub_paths(g.right)).toBe(2);
    expect(g.left).toBe("M48.0 10.0L215.3 10.0L382.7 10.0L550.0 10.0");
    expect(g.right).toBe("M48.0 176.0M382.7 176.0L550.0 176.0");
  });

  test("time labels: five from first to last; two samples at the same time, one at x 299", () => {
    const two = chart_geometry([at(0, { soc: 1 }), at(4000, { soc: 2 })], SOC);
    expect(two.times.map((t) => [t.x, t.anchor])).toEqual([[48, "start"], [173.5, "middle"], [299, "middle"], [424.5, "middle"], [550, "end"]]);
    const same = chart_geometry([at(7, { soc: 1 }), at(7, { soc: 2 })], SOC);
    expect(same.times.map((t) => [t.x, t.anchor])).toEqual([[299, "start"]]);
  });

  test("legends show each half's last value, or a dash; a chart without values is empty", () => {
    const samples = [at(0, { voltage_mv: 3901 }, {}), at(1, { voltage_mv: 3912 }, {})];
    expect(chart_geometry(samples, VOLTAGE).legend).toEqual({ left: "3.912", right: "—" });
    expect(chart_geometry(samples, TEMP).empty).toBe(true);
    const root = document.createElement("div");
    const dispose = render(() => <BatteryCharts samples={samples} />, root);
    expect([...root.querySelectorAll(".battery-chart-empty")].map((e) => e.textContent)).toEqual(["No data", "No data", "No data"]);
    expect(root.querySelector("svg.battery-chart-svg")?.getAttribute("viewBox")).toBe("0 0 560 200");
    dispose();
  });
});

describe("window", () => {
  test("5m of a ten-minute recording keeps its last five minutes, also after it stopped", () => {
    const samples = Array.from({ length: 601 }, (_, i) => at(1_000_000 + i * 1000, { soc: 50 }));
    const cut = cut_window(samples, "5m");
    expect([cut[0].t, cut.length]).toEqual([1_300_000, 301]);
    expect(cut_window(samples, "30m")).toHaveLength(601);
    expect(cut_window(samples, "All")).toBe(samples);
  });
});

test.each([
  [duration(59.4), "59s"],
  [duration(187), "3m 07s"],
  [duration(3723), "1h 02m 03s"],
  [duration(Number.NaN), "—"],
  [minutes(0), "under a minute"],
  [minutes(45), "45 min"],
  [minutes(125), "2 h 05 min"],
  [minutes(null), "—"],
  [rate(5), "5.00 %/h"],
  [rate(-2.5), "-2.50 %/h"],
  [rate(null), "—"],
  [charge_rate(5), "+5.00 %/h"],
  [charge_rate(-2.5), "-2.50 %/h"],
  [charge_rate(0), "0.00 %/h"],
])("format %s", (got, want) => expect(got).toBe(want));
