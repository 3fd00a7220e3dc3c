// The key-press counts of the live keyboard's layout revision: counted where key events arrive,
// saved 400 ms after the last press of a burst, and switched when another revision appears.
import { createEffect, createMemo, createSignal, on, untrack } from "solid-js";
import type { HeatmapRecord } from "../bridge/records";
import { board_of } from "../geometry/boards";
import type { ConnectionStore } from "./connection";
import { defineContext } from "./context";
import { EMPTY_RECORD, load_record, save_record } from "./heatmap_storage";

export const SAVE_DELAY_MS = 400;
export const MAX_COUNT = 0xffffffff;
export const MAX_LAYERS = 256;

/** Per-key sums over all layers (at most 256), saturating at the 32-bit maximum. */
export function all_layers(layers: number[][], keys: number): number[] {
  const sums = new Array<number>(keys).fill(0);
  for (const layer of layers.slice(0, MAX_LAYERS)) layer.forEach((c, i) => i < keys && (sums[i] = Math.min(MAX_COUNT, sums[i] + c)));
  return sums;
}

export function createHeatmapStore(connection: ConnectionStore) {
  const [ids, set_ids] = createSignal<{ layoutId: string; revisionId: string } | null>(null);
  const [record, set_record] = createSignal<HeatmapRecord>(EMPTY_RECORD());
  const [loaded, set_loaded] = createSignal(false);
  // The last save's failure, shown on the heatmap page until a save succeeds.
  const [save_error, set_save_error] = createSignal<string | null>(null);
  let timer: ReturnType<typeof setTimeout> | undefined;

  const save_now = () => {
    clearTimeout(timer);
    timer = undefined;
    const current = ids();
    if (current !== null) void save_record(current.layoutId, current.revisionId, untrack(record)).then(set_save_error);
  };
  const save_later = () => {
    clearTimeout(timer);
    timer = setTimeout(save_now, SAVE_DELAY_MS);
  };

  const live_ids = createMemo(
    () => {
      const h = connection.connection().handshake;
      return h === null ? null : { layoutId: h.layout_id, revisionId: h.revision_id };
    },
    null,
    { equals: (a, b) => a === b || (a !== null && b !== null && a.layoutId === b.layoutId && a.revisionId === b.revisionId) },
  );

  const key_count = () => {
    const model = connection.connection().device?.model ?? null;
    return model === null ? 0 : board_of(model).keys.length;
  };

  createEffect(
    on(live_ids, (next) => {
      // A save still waiting belongs to the revision being left: it is written now.
      if (timer !== undefined) save_now();
      set_ids(next);
      set_record(EMPTY_RECORD());
      set_loaded(false);
      if (next === null) return;
      void load_record(next.layoutId, next.revisionId).then((answer) => {
        const now = ids();
        if (now === null || now.layoutId !== next.layoutId || now.revisionId !== next.revisionId) return;
        set_record(answer);
        set_loaded(true);
      });
    }),
  );

  const count = (index: number) => {
    const keys = key_count();
    if (!loaded() || !record().enabled || keys === 0 || index >= keys) return;
    const layer = connection.connection().layer ?? 0;
    set_record((r) => {
      const layers = r.heatmap.layers.map((l) => (l.length < keys ? [...l, ...new Array<number>(keys - l.length).fill(0)] : l));
      while (layers.length <= layer) layers.push(new Array<number>(keys).fill(0));
      const changed = [...layers[layer]];
      changed[index] = Math.min(MAX_COUNT, changed[index] + 1);
      layers[layer] = changed;
      return { ...r, heatmap: { layers } };
    });
    save_later();
  };
  connection.set_press_counter(count);

  return {
    ids,
    record,
    loaded,
    save_error,
    count,
    total: () => record().heatmap.layers.reduce((sum, l) => l.reduce((s, c) => s + c, sum), 0),
    set_enabled(enabled: boolean) {
      set_record((r) => ({ ...r, enabled }));
      save_now();
    },
    clear() {
      set_record((r) => ({ ...r, heatmap: { layers: r.heatmap.layers.map((l) => l.map(() => 0)) } }));
      save_now();
    },
  };
}

export type HeatmapState = ReturnType<typeof createHeatmapStore>;
export const [HeatmapContext, useHeatmap] = defineContext<HeatmapState>("HeatmapState");
