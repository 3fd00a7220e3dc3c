// The battery recorder as the interface follows it: the recorder's status and the samples of the
// running session, fed by `battery_live` once and then by the program's two events.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { LiveState, RecorderStatus, Sample, SampleEvent } from "../bridge/records";
import { defineContext } from "./context";

export interface BatteryState {
  status: RecorderStatus;
  samples: Sample[];
  sessions_tick: number;
}

export const INITIAL_BATTERY: BatteryState = {
  status: { session: null, recording: false, error: null },
  samples: [],
  sessions_tick: 0,
};

const session_id = (status: RecorderStatus) => status.session?.id ?? null;

/** The live answer: its status, and its samples after the last one already held. */
export function apply_live(state: BatteryState, live: LiveState): BatteryState {
  let last = state.samples.length > 0 ? state.samples[state.samples.length - 1].t : -Infinity;
  const samples = [...state.samples];
  for (const sample of live.samples) {
    if (sample.t <= last) continue;
    samples.push(sample);
    last = sample.t;
  }
  return { ...state, status: live.status, samples };
}

/** A recorder status: another session starts from no samples; the session list reloads. */
export function apply_recorder(state: BatteryState, status: RecorderStatus): BatteryState {
  const same = session_id(state.status) === session_id(status);
  return { status, samples: same ? state.samples : [], sessions_tick: state.sessions_tick + 1 };
}

/** A sample of the session held is appended; one of any other session is dropped. */
export function apply_sample(state: BatteryState, event: SampleEvent): BatteryState {
  if (session_id(state.status) !== event.session_id) return state;
  return { ...state, samples: [...state.samples, event.sample] };
}

export function createBatteryStore() {
  const [state, set_state] = createSignal<BatteryState>(INITIAL_BATTERY);
  return {
    state,
    status: () => state().status,
    samples: () => state().samples,
    sessions_tick: () => state().sessions_tick,
    async subscribe() {
      await bridge.listen_event("battery-recorder", (status) => set_state((s) => apply_recorder(s, status)));
      await bridge.listen_event("battery-sample", (event) => set_state((s) => apply_sample(s, event)));
    },
    async load() {
      const live = await bridge.battery_live();
      if (live !== undefined) set_state((s) => apply_live(s, live));
    },
    /** Starts a recording; answers the failure text, or null. */
    async start(): Promise<string | null> {
      const outcome = await bridge.battery_start();
      if (outcome.kind === "failed") return outcome.error;
      if (outcome.kind === "ok") set_state((s) => apply_recorder(s, outcome.value));
      return null;
    },
    async stop() {
      const status = await bridge.battery_stop();
      if (status !== undefined) set_state((s) => apply_recorder(s, status));
    },
  };
}

export type BatteryStore = ReturnType<typeof createBatteryStore>;
export const [BatteryContext, useBattery] = defineContext<BatteryStore>("BatteryStore");
