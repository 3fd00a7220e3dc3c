// The "Color keys by type" choice: only an explicit false turns the category colours off.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import { defineContext } from "./context";

export function createKeyTypeColors() {
  const [stored, set_stored] = createSignal<boolean | null>(null);
  return {
    /** Whether keys are drawn in their category colours. */
    enabled: () => stored() !== false,
    stored,
    async load() {
      const settings = await bridge.get_settings();
      if (settings !== undefined) set_stored(settings.key_type_colors);
    },
    async set(enabled: boolean) {
      const settings = await bridge.set_key_type_colors({ enabled });
      if (settings !== undefined) set_stored(settings.key_type_colors);
    },
  };
}

export type KeyTypeColors = ReturnType<typeof createKeyTypeColors>;
export const [KeyTypeColorsContext, useKeyTypeColors] = defineContext<KeyTypeColors>("KeyTypeColors");
