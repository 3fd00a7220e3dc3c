// The settings page ("/settings"): the application's identity and updates, every user setting, the
// configurator account, the way to the battery pages, and clearing all application data.
import { type Component, createSignal, For, type JSX, Match, Show, Switch } from "solid-js";
import * as bridge from "../../bridge/bridge";
import { THEME_KEY, useTheme } from "../../stores/theme";
import { useKeyTypeColors } from "../../stores/key_colors";
import { usePellumStaging } from "../../stores/pellum_staging";
import { useUpdateUi } from "../../notices/updates";
import { usePellumAccount } from "../../stores/pellum_account";
import { useConnection } from "../../stores/connection";
import { config_version } from "../../config_copy";
import { SUPPORT_EMAIL, WEBSITE } from "../../shell/links";

/** Clicks on the version line, in a row, that reveal or withdraw the "Testing" section. */
export const REVEAL_CLICKS = 5;

const DESKTOP_CLEARS = [
  "Your settings, including which keyboard connects automatically",
  "Your smart layers",
  "Your typing heatmaps",
  "Your Pellum sign-in",
  "Your theme choice",
];
const BROWSER_CLEARS = ["Your typing heatmaps, saved in this browser"];

/** Browser mode's clearing: the heatmaps this browser keeps, then the theme choice; nothing else. */
export function clear_browser_storage(storage: Storage) {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; ++i) {
    const key = storage.key(i);
    if (key !== null && key.startsWith("tarnell.heatmap.")) keys.push(key);
  }
  for (const key of keys) storage.removeItem(key);
  storage.removeItem(THEME_KEY);
}

/** What a run of clicks on the version line does once it reaches the reveal count. */
export function reveal_step(staging: boolean, revealed: boolean): { revealed: boolean; staging_off: boolean } {
  if (!staging && !revealed) return { revealed: true, staging_off: false };
  return { revealed: false, staging_off: staging };
}

/** On the desktop, outside links go to the system's handler instead of the window. */
function through_opener(event: MouseEvent & { currentTarget: HTMLAnchorElement }) {
  if (!bridge.is_desktop()) return;
  event.preventDefault();
  void bridge.open_external(event.currentTarget.href);
}

const Glyph: Component<{ d: string }> = (props) => (
  <svg class="glyph" viewBox="0 0 16 16" aria-hidden="true">
    <path d={props.d} fill="currentColor" />
  </svg>
);
const CHECK = "M6.2 11.4L2.8 8l1.1-1.1 2.3 2.3 5.9-5.9 1.1 1.1z";
const ALERT = "M8 1l7 13H1zm-.8 5v4h1.6V6zm0 5v1.6h1.6V11z";
const MAIL = "M1 3h14v10H1zm1.6 1.6v.3L8 8.6l5.4-3.7v-.3zm10.8 2.2L8 10.5 2.6 6.8v4.6h10.8z";
const OUT = "M9 1h6v6h-1.6V3.7L8.1 9 7 7.9l5.3-5.3H9zM1 3h6v1.6H2.6v8.8h8.8V9H13v6H1z";

/** A checkbox drawn as a switch, with its label and hint. */
const SwitchRow: Component<{ id: string; label: string; hint?: string; checked: boolean; onChange: (on: boolean) => void; children?: JSX.Element }> = (
  props,
) => (
  <div class="settings-row">
    <div class="settings-text">
      <label for={props.id} class="settings-label">
        {props.label}
      </label>
      <Show when={props.hint}>
        <p class="settings-hint" id={`${props.id}-hint`}>
          {props.hint}
        </p>
      </Show>
      {props.children}
    </div>
    <input
      id={props.id}
      class="switch"
      type="checkbox"
      role="switch"
      aria-describedby={props.hint ? `${props.id}-hint` : undefined}
      checked={props.checked}
      onChange={(event) => {
        const wanted = event.currentTarget.checked;
        // The switch shows what the program answers, not what was clicked.
        event.currentTarget.checked = props.checked;
        props.onChange(wanted);
      }}
    />
  </div>
);

const Section: Component<{ id: string; title?: string; class?: string; children: JSX.Element }> = (props) => (
  <section class={`settings-group ${props.class ?? ""}`.trim()} aria-labelledby={props.title ? props.id : undefined}>
    <Show when={props.title}>
      <h2 id={props.id}>{props.title}</h2>
    </Show>
    {props.children}
  </section>
);

export const SettingsPage: Component = () => {
  const desktop = bridge.is_desktop();
  const theme = useTheme();
  const colors = useKeyTypeColors();
  const staging = usePellumStaging();
  const updates = useUpdateUi();
  const account = usePellumAccount();
  const connection = useConnection();

  // The program's answer replaces the copy's version in the desktop application.
  const [version, set_version] = createSignal(config_version() ?? "");
  const [at_login, set_at_login] = createSignal(false);
  const [minimized, set_minimized] = createSignal(false);
  const [tray, set_tray] = createSignal(true);
  const [clicks, set_clicks] = createSignal(0);
  const [confirming, set_confirming] = createSignal(false);
  const [clearing, set_clearing] = createSignal(false);
  const [clear_error, set_clear_error] = createSignal(false);

  void bridge.app_version().then((v) => v !== undefined && set_version(v));
  void bridge.get_startup().then((outcome) => {
    if (outcome.kind !== "ok") return;
    set_at_login(outcome.value.at_login);
    set_minimized(outcome.value.minimized);
    set_tray(outcome.value.tray);
  });
  void updates.load_pending();
  void staging.load();

  const change_at_login = async (enabled: boolean) => {
    const outcome = await bridge.set_start_at_login({ enabled });
    if (outcome.kind === "ok") set_at_login(outcome.value);
    else if (outcome.kind === "failed") console.error(`could not change start at login: ${outcome.error}`);
  };
  const change_minimized = async (enabled: boolean) => {
    const settings = await bridge.set_start_minimized({ enabled });
    if (settings !== undefined) set_minimized(settings.start_minimized);
  };
  const change_tray = async (enabled: boolean) => {
    const settings = await bridge.set_tray({ enabled });
    if (settings !== undefined) set_tray(settings.tray !== false);
  };

  const click_version = () => {
    const next = clicks() + 1;
    if (next < REVEAL_CLICKS) {
      set_clicks(next);
      return;
    }
    set_clicks(0);
    const step = reveal_step(staging.staging(), staging.revealed());
    staging.set_revealed(step.revealed);
    if (step.staging_off) void staging.set(false);
  };

  const clear = async () => {
    if (!desktop) {
      try {
        clear_browser_storage(window.localStorage);
      } catch {
        // Storage refused: there is nothing this browser kept.
      }
      window.location.reload();
      return;
    }
    set_clearing(true);
    set_clear_error(false);
    const outcome = await bridge.clear_app_data();
    set_clearing(false);
    // On success the program restarts itself; only a failure is left for the page to show.
    if (outcome.kind === "failed") {
      set_clear_error(true);
      console.error(`could not clear application data: ${outcome.error}`);
    }
  };

  const wireless_live = () => connection.live() && connection.connection().device?.model === "WirelessCorvane";
  const check = updates.check_state;
  const announcement = () => {
    if (check() === "failed") return "Couldn't check for updates";
    if (check() !== "ok") return "";
    const pending = updates.pending();
    return pending !== undefined ? `Tarnell ${pending.version} is ready to install` : "Tarnell is up to date";
  };

  return (
    <section class="page settings-page">
      <header class="page-header">
        <h1>Settings</h1>
      </header>

      <Section id="settings-identity" class="identity">
        <div class="identity-head">
          <svg class="identity-mark" viewBox="0 0 48 64" role="img" aria-label="Tarnell">
            <path
              d="M24 2C12.4 2 4 10.6 4 22c0 15 20 40 20 40s20-25 20-40C44 10.6 35.6 2 24 2zm0 12a8 8 0 1 1 0 16 8 8 0 0 1 0-16z"
              fill="var(--accent)"
              fill-rule="evenodd"
            />
          </svg>
          <div class="identity-text">
            <p class="identity-name">Tarnell</p>
            <button type="button" class="version" onClick={click_version}>
              Version {version()}
            </button>
            <Switch>
              <Match when={!desktop}>
                <p class="identity-status">Browser version</p>
              </Match>
              <Match when={check() === "checking"}>
                <p class="identity-status is-checking">
                  <span class="spinner" aria-hidden="true" /> Checking for updates…
                </p>
              </Match>
              <Match when={check() === "ok" && updates.pending() === undefined}>
                <p class="identity-status is-ok">
                  <Glyph d={CHECK} /> Up to date
                </p>
              </Match>
              <Match when={check() === "failed"}>
                <p class="identity-status is-alert">
                  <Glyph d={ALERT} /> Couldn't check for updates. Check your internet connection and try again.
                </p>
              </Match>
            </Switch>
          </div>
          <Show when={desktop}>
            <button type="button" class="check-button" disabled={check() === "checking"} onClick={() => void updates.check_from_settings()}>
              {check() === "checking" ? "Checking" : check() === "failed" ? "Try again" : "Check for updates"}
            </button>
          </Show>
        </div>
        <Show when={updates.pending()}>
          {(pending) => (
            <div class="settings-row update-band is-new" role="status">
              <div class="settings-text">
                <p class="settings-label">Tarnell {pending().version} is ready to install</p>
                <p class="settings-hint">You're on {pending().currentVersion}. Installing restarts Tarnell.</p>
              </div>
              <button type="button" class="primary" onClick={() => void updates.open()}>
                See what's new
              </button>
            </div>
          )}
        </Show>
        <p class="sr-only" aria-live="polite">
          {announcement()}
        </p>
      </Section>

      <Section id="settings-startup" title="Startup">
        <div class="rows">
          <SwitchRow id="start-at-login" label="Start Tarnell when you log in" checked={at_login()} onChange={(on) => void change_at_login(on)} />
          <SwitchRow
            id="start-minimized"
            label="Start minimized"
            hint="The window stays out of the way until you open it."
            checked={minimized()}
            onChange={(on) => void change_minimized(on)}
          />
          <SwitchRow
            id="show-tray"
            label="Show in system tray"
            hint="Lists your keyboards and shows the live layer."
            checked={tray()}
            onChange={(on) => void change_tray(on)}
          />
          <SwitchRow
            id="update-check"
            label="Check for updates on startup"
            checked={updates.auto_check() === true}
            onChange={(on) => void updates.set_auto(on)}
          />
        </div>
      </Section>

      <Section id="settings-appearance" title="Appearance">
        <div class="rows">
          <div class="settings-row">
            <span class="settings-label" id="settings-theme">
              Theme
            </span>
            <div class="segmented" role="group" aria-labelledby="settings-theme">
              <For each={[["light", "Light"], ["dark", "Dark"]] as const}>
                {([name, label]) => (
                  <button
                    type="button"
                    classList={{ "is-on": theme.theme() === name }}
                    aria-pressed={theme.theme() === name}
                    onClick={() => void theme.set_theme(name)}
                  >
                    {label}
                  </button>
                )}
              </For>
            </div>
          </div>
          <SwitchRow
            id="key-type-colors"
            label="Color keys by type"
            hint="Modifiers, dual-function keys and macros each get their own color on your layout."
            checked={colors.enabled()}
            onChange={(on) => void colors.set(on)}
          >
            <div class="cap-preview" classList={{ colored: colors.enabled() }} aria-hidden="true">
              <span class="cap">A</span>
              <span class="cap is-wide is-modifier">Shift</span>
              <span class="cap is-dual">
                Esc<small>Ctrl</small>
              </span>
              <span class="cap is-wide is-macro">Macro</span>
            </div>
          </SwitchRow>
        </div>
      </Section>

      <Show when={wireless_live()}>
        <Section id="settings-battery" title="Battery">
          <div class="rows">
            <div class="settings-row">
              <a class="settings-link" href="/battery">
                Battery telemetry
              </a>
            </div>
          </div>
        </Section>
      </Show>

      <Show when={account.name() !== null}>
        <Section id="settings-pellum" title="Pellum">
          <div class="rows">
            <div class="settings-row">
              <div class="settings-text">
                <p class="settings-label">{account.name() ? `Signed in as ${account.name()}` : "Signed in"}</p>
                <p class="settings-hint">Lets Tarnell show your private layouts.</p>
              </div>
              <button type="button" onClick={() => void account.sign_out()}>
                Sign out
              </button>
            </div>
          </div>
        </Section>
      </Show>

      <Show when={staging.staging() || staging.revealed()}>
        <Section id="settings-testing" title="Testing">
          <div class="rows">
            <SwitchRow
              id="pellum-staging"
              label="Use Pellum staging"
              hint="Layouts production doesn't have are looked up on Pellum staging."
              checked={staging.staging()}
              onChange={(on) => void staging.set(on)}
            />
          </div>
        </Section>
      </Show>

      <Section id="settings-data" title="Application data">
        <div class="rows danger-row" classList={{ "is-confirming": confirming() }}>
          <div class="settings-row">
            <div class="settings-text">
              <p class="settings-label">Clear application data</p>
              <p class="settings-hint">Start over as if Tarnell was just installed.</p>
            </div>
            <Show when={!confirming()}>
              <button type="button" class="danger" onClick={() => set_confirming(true)}>
                Clear…
              </button>
            </Show>
          </div>
          <Show when={confirming()}>
            <div class="clear-confirm">
              <p>This removes from this {desktop ? "computer" : "browser"}:</p>
              <ul>
                <For each={desktop ? DESKTOP_CLEARS : BROWSER_CLEARS}>{(item) => <li>{item}</li>}</For>
              </ul>
              <p class="kept">Your keyboards, their firmware and your Pellum layouts are not touched.</p>
              <Show when={clear_error()}>
                <p class="clear-error">Couldn't clear all application data.</p>
              </Show>
              <div class="clear-actions">
                <button type="button" onClick={() => set_confirming(false)}>
                  Cancel
                </button>
                <button type="button" class="danger is-solid" classList={{ "is-busy": clearing() }} disabled={clearing()} onClick={() => void clear()}>
                  Clear and restart
                </button>
              </div>
            </div>
          </Show>
        </div>
      </Section>

      <Section id="settings-about" title="About">
        <p class="about-text">Tarnell, a live visual reference for your keyboard layout, right when you need it.</p>
        <p class="about-links">
          <a href={`mailto:${SUPPORT_EMAIL}`} onClick={through_opener}>
            <Glyph d={MAIL} /> {SUPPORT_EMAIL}
          </a>
          <a href={WEBSITE} target="_blank" rel="noopener" onClick={through_opener}>
            {new URL(WEBSITE).host} <Glyph d={OUT} />
          </a>
        </p>
      </Section>
    </section>
  );
};
