// The desktop's application watch as the smart-layers page reads it.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { AppInfo, Tracking } from "../bridge/records";
import { defineContext } from "./context";

export function createAppState() {
  const [apps, set_apps] = createSignal<AppInfo[]>([]);
  const [active, set_active] = createSignal<string | null>(null);
  const [tracking, set_tracking] = createSignal<Tracking | null>(null);
  return {
    apps,
    active,
    tracking,
    subscribe: () => bridge.listen_event("active-app", (event) => set_active(event.ActiveChanged)),
    async load() {
      const list = await bridge.list_apps();
      if (list !== undefined) set_apps(list);
      const now = await bridge.get_active_app();
      if (now === undefined) return;
      set_active(now.app);
      set_tracking(now.tracking);
    },
  };
}

export type AppState = ReturnType<typeof createAppState>;
export const [AppStateContext, useAppState] = defineContext<AppState>("AppState");
