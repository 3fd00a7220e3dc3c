import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, describe, expect, test } from "vitest";
import { install_fake_shell, remove_fake_shell, settle } from "../../test_support/fake_shell";
import type { LayoutState } from "../../stores/layout_store";
import { LayoutContext } from "../../stores/layout_store";
import { LivePage } from "../live/live_pages";
import { createPellumAccount, type PellumAccount, PellumAccountContext } from "../../stores/pellum_account";
import { SignInPage } from "./sign_in_page";
import { ConnectionContext, createConnectionStore } from "../../stores/connection";

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
  remove_fake_shell();
});

/** The live page over a layout store that reports a private layout, or a public one. */
function mount(page: "live" | "sign-in" = "live", private_layout = true): { account: PellumAccount; root: HTMLElement } {
  const root = document.createElement("div");
  document.body.append(root);
  let account!: PellumAccount;
  dispose = render(() => {
    account = createPellumAccount();
    const [is_private] = createSignal(private_layout);
    const layout = { is_private } as unknown as LayoutState;
    return (
      <ConnectionContext.Provider value={createConnectionStore()}>
        <PellumAccountContext.Provider value={account}>
          <LayoutContext.Provider value={layout}>{page === "live" ? <LivePage heatmap={false} /> : <SignInPage />}</LayoutContext.Provider>
        </PellumAccountContext.Provider>
      </ConnectionContext.Provider>
    );
  }, root);
  return { account, root };
}

const field = (root: HTMLElement) => root.querySelector<HTMLInputElement>('input[aria-label="Pellum sign-in code"]')!;
const type = (root: HTMLElement, text: string) => {
  field(root).value = text;
  field(root).dispatchEvent(new InputEvent("input", { bubbles: true }));
};
const submit = (root: HTMLElement) =>
  root.querySelector("form")!.dispatchEvent(new SubmitEvent("submit", { bubbles: true, cancelable: true }));
const text = (root: HTMLElement, selector: string) => root.querySelector(selector)?.textContent?.replace(/\s+/g, " ").trim();

describe("sign-in page", () => {
  test("replaces the live page; the reason depends on whether an account is held", async () => {
    const fake = install_fake_shell({ pellum_sign_in: { value: { name: "ann" } } });
    const { root } = mount();
    expect(text(root, ".pellum-sign-in-title")).toBe("Sign in to Pellum");
    expect(text(root, ".pellum-sign-in-reason")).toBe(
      "The layout on this keyboard is private. Sign in to Pellum to use it with Tarnell.",
    );
    type(root, "  horse battery  ");
    submit(root);
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "pellum_sign_in").map((c) => c.args)).toEqual([{ phrase: "horse battery" }]);
    expect(field(root).value).toBe("");
    expect(text(root, ".pellum-sign-in-reason")).toBe(
      "This layout is private, and the Pellum account you're signed in with can't see it. Sign in with the account that owns it.",
    );
  });

  test("a blank code sends nothing and leaves the error line; Enter twice sends once", async () => {
    const fake = install_fake_shell({ pellum_sign_in: { reject: "Pellum didn't accept that code. Get a new one and try again." } });
    const { root } = mount();
    type(root, "   ");
    submit(root);
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "pellum_sign_in")).toEqual([]);
    type(root, "code");
    submit(root);
    expect(text(root, "button[type=submit]")).toBe("Signing in…");
    submit(root);
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "pellum_sign_in")).toHaveLength(1);
    expect(text(root, ".pellum-sign-in-error")).toBe("Pellum didn't accept that code. Get a new one and try again.");
    expect(text(root, "button[type=submit]")).toBe("Sign in");
    type(root, " ");
    submit(root);
    await settle();
    expect(text(root, ".pellum-sign-in-error")).toBe("Pellum didn't accept that code. Get a new one and try again.");
  });

  test("in a browser a code is not sent and the page says sign-in needs the desktop app", async () => {
    const { root } = mount("sign-in");
    type(root, "code");
    submit(root);
    await settle();
    expect(text(root, ".pellum-sign-in-error")).toBe("Signing in needs the desktop app.");
  });
});

describe("keys typed while a live page shows", () => {
  test.each([
    ["Enter in the sign-in field", true, "Enter", false, false],
    ["Tab in the sign-in field", true, "Tab", false, false],
    ["a space in the sign-in field", true, " ", false, false],
    ["a caret key in the sign-in field", true, "ArrowLeft", false, false],
    ["a space on the board", false, " ", false, true],
    ["a space on the board under an open dialog", false, " ", true, false],
  ])("%s", (_name, private_layout, key, dialog, prevented) => {
    install_fake_shell();
    const { root } = mount("live", private_layout);
    if (dialog) document.body.insertAdjacentHTML("beforeend", '<div class="modal-backdrop"></div>');
    const target = private_layout ? field(root) : root.querySelector(".page-board")!;
    for (const type of ["keydown", "keyup"]) {
      const event = new KeyboardEvent(type, { key, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      expect([type, event.defaultPrevented]).toEqual([type, prevented]);
    }
  });
});
