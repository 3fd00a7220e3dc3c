// The sign-in page stands in for the live pages while the keyboard's layout is private.
import { type Component, Show } from "solid-js";
import { usePellumAccount } from "../../stores/pellum_account";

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
