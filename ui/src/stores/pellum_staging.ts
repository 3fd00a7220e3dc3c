// Whether layouts missing on the configurator are looked up on its staging service, and whether the
// hidden "Testing" section of the settings has been revealed for as long as the interface runs.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import { defineContext } from "./context";

export function createPellumStaging() {
  const [staging, set_staging] = createSignal(false);
  const [revealed, set_revealed] = createSignal(false);
  return {
    staging,
    revealed,
    set_revealed,
    async load() {
      const settings = await bridge.get_settings();
      if (settings !== undefined) set_staging(settings.pellum_staging);
    },
    async set(enabled: boolean) {
      const settings = await bridge.set_pellum_staging({ enabled });
      if (settings !== undefined) set_staging(settings.pellum_staging);
    },
  };
}

export type PellumStaging = ReturnType<typeof createPellumStaging>;
export const [PellumStagingContext, usePellumStaging] = defineContext<PellumStaging>("PellumStaging");
