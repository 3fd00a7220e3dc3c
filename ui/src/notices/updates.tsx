// The application's own updates: the first-run question whether to look for new versions, the
// check at start-up, and the state of the update dialog (drawn by update_modal).
import { type Component, createSignal, Show } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { DownloadProgress, UpdateInfo } from "../bridge/records";
import { defineContext } from "../stores/context";
import { Modal } from "./modal";

export type UpdateStage =
  | { kind: "Checking" }
  | { kind: "Available"; info: UpdateInfo }
  | { kind: "Installing" }
  | { kind: "Downloaded"; path: string }
  | { kind: "Failed"; text: string };

/** The download's percentage, or undefined while its size is unknown. */
export function download_percent(p: DownloadProgress | undefined): number | undefined {
  if (p === undefined || p.total === null || p.total <= 0) return undefined;
  return Math.floor((Math.min(p.downloaded, p.total) * 100) / p.total);
}

/** The settings page's last check: none yet, running, found nothing or an update, failed. */
export type CheckState = "idle" | "checking" | "ok" | "failed";

export function createUpdateUi() {
  const [auto_check, set_auto_check] = createSignal<boolean | null>(null);
  const [loaded, set_loaded] = createSignal(false);
  const [prompt_answered, set_prompt_answered] = createSignal(false);
  const [modal_open, set_modal_open] = createSignal(false);
  const [pending, set_pending] = createSignal<UpdateInfo | undefined>(undefined);
  const [stage, set_stage] = createSignal<UpdateStage>({ kind: "Checking" });
  const [progress, set_progress] = createSignal<DownloadProgress | undefined>(undefined);
  const [check_state, set_check_state] = createSignal<CheckState>("idle");

  const open = async () => {
    set_stage({ kind: "Checking" });
    set_modal_open(true);
    if (!bridge.is_desktop()) {
      set_stage({ kind: "Failed", text: "no backend to ask" });
      return;
    }
    const info = await bridge.get_pending_update();
    set_pending(info ?? undefined);
    set_stage(info ? { kind: "Available", info } : { kind: "Failed", text: "no update is pending" });
  };
  const check = async () => {
    const outcome = await bridge.check_for_update();
    if (outcome.kind === "ok" && outcome.value !== null) {
      set_pending(outcome.value);
      await open();
    }
  };

  return {
    auto_check,
    loaded,
    prompt_answered,
    modal_open,
    pending,
    stage,
    progress,
    open,
    check,
    close: () => set_modal_open(false),
    check_state,
    /** The settings page's check: an update found becomes the pending one; the dialog stays closed. */
    async check_from_settings() {
      if (check_state() === "checking") return;
      set_check_state("checking");
      const outcome = await bridge.check_for_update();
      if (outcome.kind === "ok") {
        if (outcome.value !== null) set_pending(outcome.value);
        set_check_state("ok");
      } else {
        set_check_state("failed");
      }
    },
    async load_pending() {
      const info = await bridge.get_pending_update();
      if (info !== undefined) set_pending(info ?? undefined);
    },
    /** The settings page's switch: the setting as the program answers it. */
    async set_auto(enabled: boolean) {
      const settings = await bridge.set_update_check({ enabled });
      if (settings !== undefined) set_auto_check(settings.update_check);
    },
    async answer(enabled: boolean) {
      set_prompt_answered(true);
      set_auto_check(enabled);
      await bridge.set_update_check({ enabled });
      if (enabled) await check();
    },
    async install() {
      set_stage({ kind: "Installing" });
      const outcome = await bridge.install_update();
      if (outcome.kind === "ok") {
        if (outcome.value !== null) set_stage({ kind: "Downloaded", path: outcome.value });
      } else set_stage({ kind: "Failed", text: outcome.kind === "failed" ? outcome.error : "no backend to ask" });
    },
    subscribe: () => bridge.listen_event("update-progress", (p) => set_progress(p)),
    /** Start-up: the question when unset, the check when on, nothing when off. */
    async load() {
      const settings = await bridge.get_settings();
      const stored = settings?.update_check ?? null;
      set_auto_check(stored);
      set_loaded(true);
      if (stored === true) await check();
    },
  };
}

export type UpdateUi = ReturnType<typeof createUpdateUi>;
export const [UpdateUiContext, useUpdateUi] = defineContext<UpdateUi>("UpdateUi");

export const UpdatePrompt: Component = () => {
  const ui = useUpdateUi();
  return (
    <Show when={ui.loaded() && ui.auto_check() === null && !ui.prompt_answered()}>
      <Modal labelledby="update-prompt-title">
        <h2 class="modal-title" id="update-prompt-title">
          Keep Tarnell up to date?
        </h2>
        <p class="modal-body">
          Tarnell can look for a new version each time it starts and tell you when
          one is ready. You can change this later in Settings.
        </p>
        <div class="modal-actions">
          <button type="button" class="button button-ghost" onClick={() => void ui.answer(false)}>
            Not now
          </button>
          <button type="button" class="button button-primary" onClick={() => void ui.answer(true)}>
            Check automatically
          </button>
        </div>
      </Modal>
    </Show>
  );
};
