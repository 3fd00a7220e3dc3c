// The smart-layers part of the program's settings for the whole interface: loaded when the page
// opens, replaced by the program's event and by the answer of every command that changes it.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { Settings, SmartLayers } from "../bridge/records";
import { defineContext } from "./context";

export function createSmartLayerSettings() {
  const [value, set_value] = createSignal<SmartLayers>({ enabled: false, links: [] });
  const take = (settings: Settings | undefined) => {
    if (settings !== undefined) set_value(settings.smart_layers);
  };
  return {
    value,
    subscribe: () => bridge.listen_event("smart-layers", (layers) => set_value(layers)),
    load: async () => take(await bridge.get_settings()),
    set_enabled: async (enabled: boolean) => take(await bridge.set_smart_layers_enabled({ enabled })),
    link: async (layer: number, app: string, name: string) => take(await bridge.link_smart_layer({ layer, app, name })),
    unlink: async (app: string) => take(await bridge.unlink_smart_layer(app)),
  };
}

export type SmartLayerSettings = ReturnType<typeof createSmartLayerSettings>;
export const [SmartLayerSettingsContext, useSmartLayerSettings] = defineContext<SmartLayerSettings>("SmartLayerSettings");
