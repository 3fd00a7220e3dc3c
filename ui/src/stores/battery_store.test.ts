import { describe, expect, test } from "vitest";
import type { RecorderStatus, Sample } from "../bridge/records";
import { apply_live, apply_recorder, apply_sample, type BatteryState, INITIAL_BATTERY } from "./battery_store";

const sample = (t: number): Sample => ({ t, left: {} as Sample["left"], right: {} as Sample["right"], combinedSoc: null, usb: null, errors: null });
const status = (id: string | null, recording = true): RecorderStatus => ({
  session:
    id === null
      ? null
      : { id, transport: "ble", deviceName: "W", startedAt: 1, endedAt: null, sampleCount: 0, note: null, lastLeftSoc: null, lastRightSoc: null, firstLeftSoc: null, firstRightSoc: null },
  recording,
  error: null,
});
const times = (state: BatteryState) => state.samples.map((s) => s.t);

describe("the battery store", () => {
  test("battery_live answered after live samples arrived adds only the newer ones", () => {
    let state = apply_recorder(INITIAL_BATTERY, status("a"));
    state = apply_sample(state, { session_id: "a", sample: sample(3000) });
    state = apply_sample(state, { session_id: "a", sample: sample(4000) });
    state = apply_live(state, { status: status("a"), samples: [1000, 2000, 3000, 4000, 5000].map(sample) });
    expect(times(state)).toEqual([3000, 4000, 5000]);
    expect(apply_live(INITIAL_BATTERY, { status: status("a"), samples: [1, 2].map(sample) }).status.session?.id).toBe("a");
  });

  test("a sample of an older session after a new recording started is dropped", () => {
    let state = apply_recorder(INITIAL_BATTERY, status("old"));
    state = apply_sample(state, { session_id: "old", sample: sample(1) });
    state = apply_recorder(state, status("new"));
    expect(times(state)).toEqual([]);
    state = apply_sample(state, { session_id: "old", sample: sample(2) });
    state = apply_sample(state, { session_id: "new", sample: sample(3) });
    expect(times(state)).toEqual([3]);
  });

  test.each([
    ["the same session stopping keeps its samples", "a", "a", 1],
    ["another session empties them", "a", "b", 0],
    ["no session any more empties them", "a", null, 0],
  ] as const)("%s and raises the sessions tick", (_, from, to, kept) => {
    const before = apply_sample(apply_recorder(INITIAL_BATTERY, status(from)), { session_id: from, sample: sample(1) });
    const after = apply_recorder(before, status(to, false));
    expect(after.samples.length).toBe(kept);
    expect(after.sessions_tick).toBe(before.sessions_tick + 1);
  });
});
