// The application's own updates as the interface shows them: the update waiting to be installed,
// the state of the last check, and whether the program checks by itself at start.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { UpdateInfo } from "../bridge/records";
import { defineContext } from "./context";

export type CheckState = "idle" | "checking" | "ok" | "failed";

export function createUpdateUi() {
  const [pending, set_pending] = createSignal<UpdateInfo | null>(null);
  const [check, set_check] = createSignal<CheckState>("idle");
  const [update_check, set_update_check] = createSignal(true);
  const [dialog_open, set_dialog_open] = createSignal(false);
  return {
    pending,
    check,
    /** Whether the program looks for an update when it starts (unset counts as on). */
    update_check,
    dialog_open,
    set_dialog_open,
    async load() {
      const settings = await bridge.get_settings();
      if (settings !== undefined) set_update_check(settings.update_check !== false);
      const waiting = await bridge.get_pending_update();
      if (waiting !== undefined) set_pending(waiting);
    },
    async set_update_check(enabled: boolean) {
      const settings = await bridge.set_update_check({ enabled });
      if (settings !== undefined) set_update_check(settings.update_check !== false);
    },
    async run_check() {
      if (check() === "checking") return;
      set_check("checking");
      const outcome = await bridge.check_for_update();
      if (outcome.kind === "ok") {
        if (outcome.value !== null) set_pending(outcome.value);
        set_check("ok");
      } else {
        set_check("failed");
      }
    },
  };
}

export type UpdateUi = ReturnType<typeof createUpdateUi>;
export const [UpdateUiContext, useUpdateUi] = defineContext<UpdateUi>("UpdateUi");
