// How the battery pages write durations, times, charger phases and measured values.
import type { ChargerPhase, HalfSample } from "../../bridge/records";
import { charger_phase } from "./battery_stats";

export const DASH = "—";
const pad = (n: number) => String(n).padStart(2, "0");

/** Seconds rounded to whole: "42s", "3m 07s", "1h 02m 03s"; not a number "—". */
export function duration(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds)) return DASH;
  const s = Math.round(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${pad(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${pad(Math.floor((s % 3600) / 60))}m ${pad(s % 60)}s`;
}

/** Minutes to empty or full: "under a minute", "45 min", "2 h 05 min"; absent "—". */
export function minutes(value: number | null): string {
  if (value === null) return DASH;
  if (value === 0) return "under a minute";
  if (value < 60) return `${value} min`;
  return `${Math.floor(value / 60)} h ${pad(value % 60)} min`;
}

export function clock(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function date_time(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock(ms)}`;
}

const or_dash = (value: number | null, write: (v: number) => string) => (value === null || !Number.isFinite(value) ? DASH : write(value));
export const rate = (v: number | null) => or_dash(v, (x) => `${x.toFixed(2)} %/h`);
/** A session's own charge rate, which says "+" when the charge rose. */
export const charge_rate = (v: number | null) => (v !== null && Number.isFinite(v) && v > 0 ? `+${rate(v)}` : rate(v));
export const energy = (v: number | null) => or_dash(v, (x) => `${x.toFixed(1)} mAh`);
export const volts = (mv: number | null) => or_dash(mv, (x) => `${(x / 1000).toFixed(3)} V`);
export const milliamps = (v: number | null) => or_dash(v, (x) => `${x.toFixed(0)} mA`);
export const celsius = (cdeg: number | null) => or_dash(cdeg, (x) => `${(x / 100).toFixed(1)} °C`);
export const percent = (v: number | null) => or_dash(v, (x) => `${x.toFixed(1)} %`);

const PHASE_TEXT: Record<ChargerPhase, string> = {
  unknown: "unknown",
  no_battery: "no battery detected",
  full: "full",
  trickle: "trickle",
  constant_current: "constant current",
  constant_voltage: "constant voltage",
  recharge: "recharge",
  paused_die_temp: "paused (die temp)",
  supplement: "supplement",
  idle: "idle",
};
export const phase_text = (phase: ChargerPhase) => PHASE_TEXT[phase];

/** The charger line of a half sample: its phase, and the charger's fault when it reports one. */
export function charger_text(half: HalfSample): string {
  if (half.chg_status === null) return DASH;
  const phase = phase_text(charger_phase(half.chg_status, half.vbus));
  return half.chg_error ? `${phase}, fault: ${half.chg_error}` : phase;
}

export const SOURCE_TEXT = { unknown: "unknown", nrf: "left radio", esb: "radio link", wired: "cable" } as const;
