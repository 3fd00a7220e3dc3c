// Signing in to the configurator with a one-time code, so the program can fetch private layouts.
// The sign-in page stands in for the live pages while the keyboard's layout is private.
import { type Component, createSignal, Show } from "solid-js";
import * as bridge from "../bridge/bridge";
import { defineContext } from "../stores/context";
import { WEB_URL } from "./pellum_client";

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

export const SignInPage: Component = () => {
  const account = usePellumAccount();
  let field!: HTMLInputElement;
  return (
    <section class="page pellum-sign-in-page">
      <div class="pellum-sign-in" role="region" aria-labelledby="pellum-sign-in-title">
        <h1 id="pellum-sign-in-title" class="pellum-sign-in-title">
          Sign in to Pellum
        </h1>
        <p class="pellum-sign-in-reason">
          <Show
            when={account.name() !== null}
            fallback="The layout on this keyboard is private. Sign in to Pellum to use it with Tarnell."
          >
            This layout is private, and the Pellum account you're signed in with can't see it. Sign in with the account
            that owns it.
          </Show>
        </p>
        <form
          class="pellum-sign-in-form"
          onSubmit={(event) => {
            event.preventDefault();
            void account.sign_in();
          }}
        >
          <p>Copy the code Pellum shows you and paste it here.</p>
          <input
            ref={field}
            type="text"
            aria-label="Pellum sign-in code"
            autocomplete="off"
            value={account.code()}
            onInput={(event) => account.set_code(event.currentTarget.value)}
          />
          <button type="submit" class="button button-primary">
            {account.running() ? "Signing in…" : "Sign in"}
          </button>
        </form>
        <Show when={account.error()}>
          {(text) => (
            <p class="pellum-sign-in-error" role="alert">
              {text()}
            </p>
          )}
        </Show>
        <button type="button" class="text-button" onClick={() => account.open_code_page(() => field.focus())}>
          Open Pellum again
        </button>
      </div>
    </section>
  );
};
