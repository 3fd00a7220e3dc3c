// Statistics of a run of samples, computed by the same rules as the program's stored session
// statistics, so the live page's figures and a stored session's agree.
import type { ChargerPhase, HalfSample, HalfStats, Sample, SessionClass, StatsRange } from "../../bridge/records";

const MS_PER_HOUR = 3_600_000;
const BIT_PHASES: ChargerPhase[] = ["full", "trickle", "constant_current", "constant_voltage", "recharge", "paused_die_temp", "supplement"];

/** The phase by the first rule that holds: bit 0 clear with a source attached is no battery, then bits 1 to 7. */
export function charger_phase(status: number, vbus: boolean | null): ChargerPhase {
  if ((status & 1) === 0 && vbus === true) return "no_battery";
  for (let bit = 1; bit < 8; ++bit) if (status & (1 << bit)) return BIT_PHASES[bit - 1];
  return "idle";
}

const is_known = (h: HalfSample) =>
  h.soc !== null || h.voltage_mv !== null || h.current_ma !== null || h.temp_cdeg !== null || h.chg_status !== null;

class Values {
  min = 0;
  max = 0;
  sum = 0;
  count = 0;
  add(value: number) {
    if (this.count === 0) {
      this.min = value;
      this.max = value;
    } else {
      this.min = Math.min(this.min, value);
      this.max = Math.max(this.max, value);
    }
    this.sum += value;
    ++this.count;
  }
  range(): StatsRange {
    return this.count === 0 ? { min: null, max: null, avg: null } : { min: this.min, max: this.max, avg: this.sum / this.count };
  }
}

export function half_stats(samples: readonly Sample[], side: "left" | "right"): HalfStats {
  let unknown = 0;
  let first_known: number | null = null;
  let last_known = 0;
  let first_soc: { t: number; soc: number } | null = null;
  let last_soc = { t: 0, soc: 0 };
  const voltage = new Values();
  const current = new Values();
  const temp = new Values();
  let charged = 0;
  let discharged = 0;
  const phases: { phase: ChargerPhase; seconds: number }[] = [];
  let previous_current: [number, number] | null = null;
  let pending_phase: [number, ChargerPhase] | null = null;

  for (const sample of samples) {
    const t = sample.t;
    if (pending_phase !== null) {
      const [since, phase] = pending_phase;
      pending_phase = null;
      const seconds = (t - since) / 1000;
      if (seconds > 0) {
        const found = phases.find((p) => p.phase === phase);
        if (found === undefined) phases.push({ phase, seconds });
        else found.seconds += seconds;
      }
    }
    const half = sample[side];
    if (!is_known(half)) {
      ++unknown;
      previous_current = null;
      continue;
    }
    if (first_known === null) first_known = t;
    last_known = t;
    if (half.soc !== null) {
      if (first_soc === null) first_soc = { t, soc: half.soc };
      last_soc = { t, soc: half.soc };
    }
    if (half.voltage_mv !== null) voltage.add(half.voltage_mv);
    if (half.temp_cdeg !== null) temp.add(half.temp_cdeg);
    if (half.current_ma !== null) {
      const b = half.current_ma;
      current.add(b);
      if (previous_current !== null) {
        const [since, a] = previous_current;
        const h = (t - since) / MS_PER_HOUR;
        if (h > 0) {
          if (a >= 0 && b >= 0) charged += (a + b) * 0.5 * h;
          else if (a <= 0 && b <= 0) discharged += (a + b) * -0.5 * h;
          else {
            // The current crosses zero inside the interval: each side's area goes its way.
            const f = a / (a - b);
            for (const area of [a * 0.5 * h * f, (1 - f) * b * 0.5 * h]) {
              if (area > 0) charged += area;
              else discharged += -area;
            }
          }
        }
      }
      previous_current = [t, b];
    } else {
      previous_current = null;
    }
    if (half.chg_status !== null) pending_phase = [t, charger_phase(half.chg_status, half.vbus)];
  }

  const stats: HalfStats = {
    duration_s: first_known === null ? 0 : last_known >= first_known ? (last_known - first_known) / 1000 : 0,
    first_soc: null,
    last_soc: null,
    soc_delta: null,
    soc_rate_per_h: null,
    voltage: voltage.range(),
    current: current.range(),
    temp: temp.range(),
    mah_charged: charged,
    mah_discharged: discharged,
    phase_seconds: phases,
    projected_runtime_h: null,
    unknown_samples: unknown,
    sample_count: samples.length,
    class: "idle",
  };
  if (first_soc !== null) {
    stats.first_soc = first_soc.soc;
    stats.last_soc = last_soc.soc;
    stats.soc_delta = last_soc.soc - first_soc.soc;
    const hours = (last_soc.t - first_soc.t) / MS_PER_HOUR;
    if (hours > 0) stats.soc_rate_per_h = stats.soc_delta / hours;
  }
  stats.class = classify(stats);
  if (stats.class === "discharge" && stats.soc_rate_per_h !== null && stats.soc_rate_per_h < 0)
    stats.projected_runtime_h = -100 / stats.soc_rate_per_h;
  return stats;
}

function classify(stats: HalfStats): SessionClass {
  const moved = stats.mah_charged + stats.mah_discharged;
  if (moved > 0 && Math.min(stats.mah_charged, stats.mah_discharged) / moved >= 0.2) return "mixed";
  const avg = stats.current.avg;
  if (avg !== null) return avg > 5 ? "charge" : avg < -5 ? "discharge" : "idle";
  const delta = stats.soc_delta;
  if (delta !== null) return delta > 0 ? "charge" : delta < 0 ? "discharge" : "idle";
  return "idle";
}
