// The flash wizard ("/flash"): one screen at a time, worked out from the flash store; the program's
// flash record decides the phases, the page mirrors them and sends the user's choices.
import { useNavigate } from "@solidjs/router";
import { type Component, createSignal, For, Match, onCleanup, onMount, Show, Switch } from "solid-js";
import * as bridge from "../../bridge/bridge";
import { WEB_URL } from "../../pellum/pellum_client";
import { UDEV_HELP } from "../../shell/links";
import { useLogs } from "../../stores/logs_store";
import { LinkNoticeBar } from "../keyboards/devices";
import { NEEDS_DESKTOP, useFlash } from "../../stores/flash_store";
import { useTheme } from "../../stores/theme";
import { render_notes } from "../../notices/markdown";
import { ProgressBar } from "../../notices/update_modal";
import {
  bar_percent,
  choose_text,
  choose_title,
  complete_text,
  device_of,
  failed_force,
  failure_of,
  firmware_headline,
  in_update,
  is_radio,
  model_name,
  newer_text,
  reset_hint,
  run_of,
  screen_of,
  status_line,
  steps_of,
} from "./flash_logic";

const Spinner: Component = () => <span class="spinner" aria-hidden="true" />;

const Stepper: Component<{ screen: number }> = (props) => {
  const flash = useFlash();
  const steps = () => steps_of(flash.state, props.screen as never);
  const current = () => steps().findIndex((s) => s.status === "is-current" || s.status === "is-failed");
  return (
    <Show when={steps().length > 0}>
      <ol class="stepper" aria-label="Steps">
        <For each={steps()}>
          {(step) => (
            <li
              class="step"
              classList={{ [step.status]: step.status !== "" }}
              aria-current={step.status === "is-current" || step.status === "is-failed" ? "step" : undefined}
            >
              {step.name}
            </li>
          )}
        </For>
      </ol>
      <p class="stepper-compact">
        Step {current() + 1} of {steps().length}: {steps()[current()]?.name}
      </p>
    </Show>
  );
};

const PageNotices: Component<{ screen: number }> = (props) => {
  const flash = useFlash();
  const f = flash.state;
  return (
    <>
      <Switch>
        <Match when={(f.notice?.kind === "PellumFailed" || f.notice?.kind === "LinkFailed") && f.notice}>
          {(notice) => (
            <div class="page-notice is-alert" role="alert">
              <p>
                <strong>Couldn't get this layout from Pellum: </strong>
                {notice().text}
              </p>
              <Show when={notice().kind === "LinkFailed" && (notice() as { layout: string; revision: string })}>
                {(link) => (
                  <p class="page-notice-detail">
                    {link().revision === "latest"
                      ? `Layout ${link().layout}, latest revision.`
                      : `Layout ${link().layout}, revision ${link().revision}.`}
                  </p>
                )}
              </Show>
              <button type="button" class="button button-ghost" onClick={flash.dismiss_notice}>
                Dismiss
              </button>
            </div>
          )}
        </Match>
        <Match when={f.notice?.kind === "RadioFailed" && f.notice}>
          {(notice) => (
            <div class="page-notice is-alert" role="alert">
              <p>
                <strong>Couldn't get the radio firmware: </strong>
                {notice().text}
              </p>
              <button type="button" class="button button-ghost" onClick={flash.dismiss_notice}>
                Dismiss
              </button>
            </div>
          )}
        </Match>
      </Switch>
      <Show when={f.newer}>
        {(newer) => (
          <div class="page-notice" role="status">
            <p>{newer_text(newer())}</p>
            <button
              type="button"
              class="button button-primary"
              disabled={f.working}
              onClick={() => void flash.prepare_pellum_and_flash("latestForConnected")}
            >
              Flash it
            </button>
          </div>
        )}
      </Show>
      <Show when={props.screen === 1 && f.target?.model === "WirelessCorvane"}>
        <p class="radio-fetch">
          <Show
            when={f.radio_busy}
            fallback={
              <button type="button" class="text-link" disabled={f.working} onClick={() => void flash.fetch_radio()}>
                Get the latest radio firmware
              </button>
            }
          >
            <Spinner /> Getting the latest radio firmware…
          </Show>
        </p>
      </Show>
    </>
  );
};

const LinkField: Component = () => {
  const flash = useFlash();
  const [text, set_text] = createSignal("");
  const error = () => (flash.state.notice?.kind === "PellumFailed" ? flash.state.notice.text : undefined);
  return (
    <form
      class="link-field"
      onSubmit={(event) => {
        event.preventDefault();
        const url = text().trim();
        if (url !== "") void flash.prepare_pellum_and_flash({ url });
      }}
    >
      <input
        type="text"
        aria-label="Pellum layout link"
        placeholder={`${WEB_URL}…`}
        value={text()}
        onInput={(event) => set_text(event.currentTarget.value)}
      />
      <button type="submit" class="button button-primary" disabled={flash.state.working}>
        Flash
      </button>
      <Show when={error()}>{(e) => <p class="is-error">{e()}</p>}</Show>
    </form>
  );
};

export const FlashPage: Component = () => {
  const flash = useFlash();
  const logs = useLogs();
  const theme = useTheme();
  const navigate = useNavigate();
  const f = flash.state;
  const [staging, set_staging] = createSignal(false);
  onMount(() => {
    // Only a keyboard the user chose is held: the page picks none by itself, so opening it from the
    // top bar leaves the live keyboard connected and a waiting flash link waits on.
    if (f.target !== undefined) flash.hold();
    void bridge.get_settings().then((s) => set_staging(s?.pellum_staging === true));
  });
  onCleanup(() => flash.release());

  const screen = () => screen_of(f);
  const device = () => device_of(f);
  const radio = () => is_radio(f);
  const bootloader = () => {
    const t = f.target;
    return t !== undefined && typeof t.kind === "object" && "Bootloader" in t.kind;
  };
  const failure = () => failure_of(f, navigator.userAgent);
  const run = () => run_of(f.snapshot.state);
  const actions_off = () => f.working;

  const failure_button = () => {
    const button = failure().button;
    if (button === "Close") return flash.reset_and_leave();
    if (button === "Choose another file") return void flash.choose_file();
    const target = f.target ?? device();
    if (target !== undefined) void flash.start(target, failed_force(f.snapshot.state));
  };
  const failure_extra = () => {
    if (failure().extra === "How to set up Linux") return void bridge.open_external(UDEV_HELP);
    const target = f.target ?? device();
    if (target !== undefined) void flash.start(target, true);
  };

  return (
    <section class="flash-page" classList={{ "is-dropping": f.drop_veil }}>
      <Show when={f.drop_veil}>
        <div class="drop-veil">
          <p>Drop to flash this file</p>
        </div>
      </Show>
      <LinkNoticeBar />
      <Stepper screen={screen()} />
      <PageNotices screen={screen()} />
      <div class="flash-screen" data-screen={screen()}>
        <Switch>
          <Match when={screen() === 0 && !bridge.is_desktop()}>
            {/* A browser has no keyboards list to pick a target from, and no program to flash it. */}
            <h1>{NEEDS_DESKTOP}</h1>
          </Match>
          <Match when={screen() === 0}>
            <h1>No keyboard chosen</h1>
            <p class="flash-body">Pick the keyboard you want to flash from the keyboards list.</p>
            <div class="flash-actions">
              <button type="button" class="button button-primary" onClick={() => navigate("/")}>
                Back to keyboards
              </button>
            </div>
          </Match>
          <Match when={screen() === 1}>
            <h1>{choose_title(f.target)}</h1>
            <p class="flash-body">
              {choose_text(f.target)}
              <Show when={staging()}>
                <span class="staging-hint">Pellum staging on</span>
              </Show>
            </p>
            <Show when={f.pellum_busy}>
              <p class="flash-status" role="status">
                <Spinner /> Getting the firmware from Pellum…
              </p>
            </Show>
            <div class="flash-actions">
              <button type="button" class="button button-primary" disabled={actions_off()} onClick={() => void flash.choose_file()}>
                Choose a file
              </button>
              <span class="flash-or">or</span>
              <LinkField />
            </div>
          </Match>
          <Match when={screen() === 2 && f.snapshot.firmware}>
            {(firmware) => (
              <>
                <h1>Flash this file</h1>
                <div class="flash-body firmware">
                  <p>
                    <strong>{firmware_headline(firmware())}</strong>
                  </p>
                  <Show
                    when={"Radio" in firmware().source || firmware().format === "Bundle"}
                    fallback={
                      <Show
                        when={model_name(f.target) ?? f.target?.friendly_name}
                        fallback={<p role="alert">Make sure it's made for this keyboard.</p>}
                      >
                        {(name) => <p>For your {name()}.</p>}
                      </Show>
                    }
                  >
                    <p>
                      {firmware().version === null
                        ? "Updates the radio firmware on both halves."
                        : `Updates the radio firmware on both halves to ${firmware().version}.`}
                    </p>
                    <Show when={f.radio?.notes}>
                      {(notes) => <div class="changelog radio-notes" innerHTML={render_notes(notes())} />}
                    </Show>
                  </Show>
                </div>
                <div class="flash-actions">
                  <button
                    type="button"
                    class="button button-primary"
                    disabled={actions_off()}
                    onClick={() => f.target !== undefined && void flash.start(f.target, false)}
                  >
                    {bootloader() ? "Flash now" : "Flash"}
                  </button>
                  <button type="button" class="button" disabled={actions_off()} onClick={() => void flash.choose_file()}>
                    Choose another file
                  </button>
                  <Show when={"Pellum" in firmware().source}>
                    <button type="button" class="text-link" disabled={actions_off()} onClick={flash.reset}>
                      Use a layout link instead
                    </button>
                  </Show>
                </div>
              </>
            )}
          </Match>
          <Match when={screen() === 3}>
            <h1>Press your keyboard's reset button</h1>
            <div class="flash-body reset">
              <p>{reset_hint(device(), theme.theme() === "dark").hint}</p>
              <img class="reset-picture" src={reset_hint(device(), theme.theme() === "dark").picture} alt="" width="288" height="288" />
              <p class="flash-status">
                <Spinner />{" "}
                {in_update(f) ? "Waiting for the reset button, for up to a minute" : "Waiting for the reset button"}
              </p>
            </div>
            <div class="flash-actions">
              <button type="button" class="button" disabled={actions_off()} onClick={flash.cancel}>
                Cancel
              </button>
            </div>
          </Match>
          <Match when={screen() === 4}>
            <h1>Waiting for reset mode</h1>
            <p class="flash-status">
              <Spinner /> Waiting for reset mode
            </p>
            <p class="flash-body" aria-live="polite">
              {radio()
                ? "Your keyboard is restarting in reset mode. The radio firmware update starts on its own."
                : "Your keyboard is restarting in reset mode. Flashing starts on its own."}
            </p>
            <div class="flash-actions">
              <button type="button" class="button" disabled={actions_off()} onClick={flash.cancel}>
                Cancel
              </button>
            </div>
          </Match>
          <Match when={screen() === 5}>
            <h1>{radio() ? "Updating radio firmware" : "Flashing firmware"}</h1>
            <div class="flash-body">
              <ProgressBar percent={bar_percent(f.snapshot.state)} />
              <Show when={run() && status_line(run()!)}>{(line) => <p class="flash-status">{line()}</p>}</Show>
              <p>Please don't disconnect the keyboard until it's done.</p>
            </div>
          </Match>
          <Match when={screen() === 6}>
            <h1>{complete_text(f).title}</h1>
            <p class="flash-body">{complete_text(f).body}</p>
            <div class="flash-actions">
              <button type="button" class="button button-primary" disabled={actions_off()} onClick={flash.reset}>
                Flash again
              </button>
              <button type="button" class="button" disabled={actions_off()} onClick={flash.reset_and_leave}>
                Close
              </button>
            </div>
          </Match>
          <Match when={screen() === 7}>
            <h1>{failure().title}</h1>
            <p class="flash-body">
              {failure().body}{" "}
              <button type="button" class="text-link" onClick={() => logs.open_sheet(device()?.id)}>
                Open logs
              </button>
            </p>
            <div class="flash-actions">
              <button type="button" class="button button-primary" disabled={actions_off()} onClick={failure_button}>
                {failure().button}
              </button>
              <Show when={failure().extra}>
                {(extra) => (
                  <button type="button" class="button" disabled={actions_off()} onClick={failure_extra}>
                    {extra()}
                  </button>
                )}
              </Show>
            </div>
          </Match>
        </Switch>
      </div>
    </section>
  );
};
