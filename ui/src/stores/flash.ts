// The interface's copy of the program's flash record: the newest snapshot by revision, the light
// progress events folded into it, and the keyboard the flash page has chosen.
import { createMemo, createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { DeviceInfo, FlashSnapshot, FlashState, UpdateEvent } from "../bridge/records";
import { variant_of } from "../bridge/decode";
import { defineContext } from "./context";

/** Flashing and Updating: nothing but the run itself can leave these states. */
export function is_running(state: FlashState | undefined): boolean {
  if (state === undefined) return false;
  const name = variant_of(state);
  return name === "Flashing" || name === "Updating";
}

/** Folds the chip transfer of a running update into the state the page shows. */
export function apply_transfer(state: FlashState, event: UpdateEvent): FlashState {
  if (typeof state === "string" || !("Updating" in state) || typeof event === "string" || !("Transfer" in event))
    return state;
  const [chip, progress] = event.Transfer;
  const same = (other: typeof chip) => JSON.stringify(other) === JSON.stringify(chip);
  const run = state.Updating.run;
  const status = progress.phase === "Complete" ? ("Done" as const) : ("Running" as const);
  const found = run.chips.some((c) => same(c.chip));
  const chips = found
    ? run.chips.map((c) => (same(c.chip) ? { ...c, status, progress } : c))
    : [...run.chips, { chip, status, progress }];
  return { Updating: { ...state.Updating, run: { ...run, chips } } };
}

export function createFlashStore() {
  const [snapshot, set_snapshot] = createSignal<FlashSnapshot | undefined>(undefined);
  const [chosen, set_chosen] = createSignal<DeviceInfo | undefined>(undefined);
  const [drag_over, set_drag_over] = createSignal(false);

  /** A snapshot older than the one held is dropped, whether it came as an event or an answer. */
  const apply = (next: FlashSnapshot) => {
    const held = snapshot();
    if (held !== undefined && next.revision < held.revision) return;
    set_snapshot(next);
  };
  const update_state = (change: (state: FlashState) => FlashState) => {
    const held = snapshot();
    if (held !== undefined) set_snapshot({ ...held, state: change(held.state) });
  };

  return {
    snapshot,
    chosen,
    drag_over,
    running: createMemo(() => is_running(snapshot()?.state)),
    apply,
    /** The flash page's choice of keyboard. */
    choose: (device: DeviceInfo) => set_chosen(device),
    async subscribe() {
      await bridge.listen_event("flash-state", apply);
      await bridge.listen_event("flash-progress", (progress) =>
        update_state((state) =>
          typeof state === "object" && "Flashing" in state ? { Flashing: { ...state.Flashing, progress } } : state,
        ),
      );
      await bridge.listen_event("flash-update-progress", (event) => update_state((s) => apply_transfer(s, event)));
      await bridge.listen_event("window:drag-enter", () => set_drag_over(true));
      await bridge.listen_event("window:drag-over", () => set_drag_over(true));
      await bridge.listen_event("window:drag-leave", () => set_drag_over(false));
      await bridge.listen_event("window:drag-drop", () => set_drag_over(false));
    },
    async load() {
      const next = await bridge.get_flash();
      if (next !== undefined) apply(next);
    },
  };
}

export type FlashStore = ReturnType<typeof createFlashStore>;
export const [FlashContext, useFlash] = defineContext<FlashStore>("Flash");
