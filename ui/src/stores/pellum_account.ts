// The configurator account: who is signed in, and signing in with a one-time code so the program
// can fetch private layouts.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import { defineContext } from "./context";
import { WEB_URL } from "../pellum/pellum_client";

export const NEEDS_DESKTOP = "Signing in needs the desktop app.";

export function createPellumAccount() {
  const [name, set_name] = createSignal<string | null>(null);
  const [code, set_code] = createSignal("");
  const [running, set_running] = createSignal(false);
  const [error, set_error] = createSignal<string | null>(null);
  const [code_page_opened, set_code_page_opened] = createSignal(false);

  return {
    /** The signed-in user's name, or null when signed out. */
    name,
    code,
    set_code,
    running,
    error,
    code_page_opened,
    async load() {
      const account = await bridge.pellum_account();
      if (account !== undefined) set_name(account?.name ?? null);
    },
    async sign_in() {
      const phrase = code().trim();
      if (phrase === "" || running()) return;
      if (!bridge.is_desktop()) {
        set_error(NEEDS_DESKTOP);
        return;
      }
      set_running(true);
      set_error(null);
      const outcome = await bridge.pellum_sign_in(phrase);
      if (outcome.kind === "ok") {
        set_name(outcome.value.name);
        set_code("");
      } else if (outcome.kind === "failed") {
        set_error(outcome.error);
      }
      set_running(false);
    },
    async sign_out() {
      const outcome = await bridge.pellum_sign_out();
      if (outcome.kind === "ok") set_name(null);
      else if (outcome.kind === "failed") console.error(`could not sign out of Pellum: ${outcome.error}`);
    },
    open_code_page(focus?: () => void) {
      void bridge.open_external(`${WEB_URL}/account/auth_phrase`);
      set_code_page_opened(true);
      if (focus !== undefined) requestAnimationFrame(focus);
    },
  };
}

export type PellumAccount = ReturnType<typeof createPellumAccount>;
export const [PellumAccountContext, usePellumAccount] = defineContext<PellumAccount>("PellumAccount");
