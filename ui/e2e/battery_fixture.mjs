// Battery records as the program writes them, for the browser tests of the battery pages.
const START = new Date(2026, 2, 7, 8, 0).getTime();

export const half = (over = {}) => ({
  soc: 80,
  voltage_mv: 3950,
  current_ma: -42,
  temp_cdeg: 2510,
  tte_min: 610,
  chg_status: 0x01,
  source: "esb",
  charging: false,
  vbus: false,
  ...over,
});

/** `n` samples a second apart from `start`, both halves slowly discharging; the right half's
 *  current is missing for a stretch in the middle. */
export function samples(n, start = START) {
  return Array.from({ length: n }, (_, i) => {
    const gap = i > n * 0.4 && i < n * 0.5;
    return {
      t: start + i * 1000,
      left: half({ soc: 80 - Math.floor(i / 120), voltage_mv: 3950 - Math.floor(i / 10), current_ma: -40 - (i % 7), temp_cdeg: 2500 + (i % 30) }),
      right: half({
        soc: 76 - Math.floor(i / 150),
        voltage_mv: 3920 - Math.floor(i / 12),
        current_ma: gap ? undefined : -35 - (i % 5),
        temp_cdeg: 2450 + (i % 20),
        source: "nrf",
      }),
      combinedSoc: 78,
      usb: { charge_limit_ma: 500, charge_current_ma: 0, charge_state: "not charging" },
    };
  });
}

export const session = (id, over = {}) => ({
  id,
  transport: "ble",
  deviceName: "Wireless Corvane",
  startedAt: START,
  sampleCount: 240,
  lastLeftSoc: 78,
  lastRightSoc: 75,
  firstLeftSoc: 80,
  firstRightSoc: 76,
  ...over,
});

const range = (min, max, avg) => ({ min, max, avg });

export const half_stats = (over = {}) => ({
  duration_s: 3600,
  first_soc: 80,
  last_soc: 70,
  soc_delta: -10,
  soc_rate_per_h: -10,
  voltage: range(3810, 3950, 3880),
  current: range(-46, -40, -43),
  temp: range(2480, 2610, 2530),
  mah_charged: 0,
  mah_discharged: 43.1,
  phase_seconds: [{ phase: "idle", seconds: 3599 }],
  projected_runtime_h: 10,
  unknown_samples: 0,
  sample_count: 3600,
  class: "discharge",
  ...over,
});

export const summary = (id, over = {}, left = {}, right = {}) => ({
  session: session(id, over),
  stats: { session_id: id, duration_s: 3600, left: half_stats(left), right: half_stats(right) },
});

export const SUMMARIES = [
  summary("s2", { startedAt: START + 86_400_000, endedAt: START + 86_400_000 + 1_800_000, transport: "usb" }, { class: "charge", soc_rate_per_h: 40, soc_delta: 20, first_soc: 50, last_soc: 70, current: range(300, 480, 410), mah_charged: 205, mah_discharged: 0, phase_seconds: [{ phase: "constant_current", seconds: 1500 }, { phase: "constant_voltage", seconds: 300 }], projected_runtime_h: null }, { class: "charge", soc_rate_per_h: 38, current: range(280, 460, 390), mah_charged: 195, mah_discharged: 0, projected_runtime_h: null }),
  summary("s1", { endedAt: START + 3_600_000 }),
];

export const recording = (id = "s3", samples_held = []) => ({
  status: { session: session(id, { startedAt: samples_held[0]?.t ?? START, sampleCount: samples_held.length }), recording: true, error: null },
  samples: samples_held,
});
