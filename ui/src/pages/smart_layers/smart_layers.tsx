// The smart-layers page ("/smart-layers"): links desktop applications to layers of the live
// keyboard, which the program then switches to while the application is in front.
import { type Accessor, type Component, createEffect, createSignal, For, type JSX, onCleanup, Show } from "solid-js";
import * as bridge from "../../bridge/bridge";
import type { AppInfo } from "../../bridge/records";
import { useAppState } from "../../stores/app_store";
import { useLayout } from "../../stores/layout_store";
import { useSmartLayerSettings } from "../../stores/smart_layer_settings";

export const SOURCE_KEY = "tarnell.smart-layers.source";
export type Source = "installed" | "running";

/** Only the exact word "running" opens the page on the running applications. */
export const source_of = (stored: string | null): Source => (stored === "running" ? "running" : "installed");

function read_source(): Source {
  try {
    return source_of(window.localStorage.getItem(SOURCE_KEY));
  } catch {
    return "installed";
  }
}

function write_source(source: Source) {
  try {
    window.localStorage.setItem(SOURCE_KEY, source);
  } catch {
    // Without storage the choice lasts as long as the page.
  }
}

/** The filter as it is compared: trimmed and lower-cased; empty keeps everything. */
export const filter_text = (raw: string) => raw.trim().toLowerCase();

export function filter_apps(apps: AppInfo[], raw: string): AppInfo[] {
  const text = filter_text(raw);
  if (text === "") return apps;
  return apps.filter((app) => app.name.toLowerCase().includes(text) || app.id.toLowerCase().includes(text));
}

export interface LayerOption {
  index: number;
  name: string;
}

export function layer_options(layers: unknown[]): LayerOption[] {
  return layers.map((layer, index) => {
    const title = (layer as { title?: unknown } | null)?.title;
    return { index, name: typeof title === "string" && title !== "" ? title : `Layer ${index}` };
  });
}

export function filter_layers(options: LayerOption[], raw: string): LayerOption[] {
  const text = filter_text(raw);
  return text === "" ? options : options.filter((option) => option.name.toLowerCase().includes(text));
}

/** The upper-cased first letters of the first two words; "?" for a name without any word. */
export function initials(name: string): string {
  const letters = name
    .split(/\s+/)
    .filter((word) => word !== "")
    .slice(0, 2)
    .map((word) => word[0].toUpperCase())
    .join("");
  return letters === "" ? "?" : letters;
}

const AppIcon: Component<{ name: string; icon?: string | null }> = (props) => (
  <Show
    when={props.icon}
    fallback={
      <span class="app-icon app-icon-initials" aria-hidden="true">
        {initials(props.name)}
      </span>
    }
  >
    {(path) => <img class="app-icon" src={bridge.asset_url(path())} alt="" loading="lazy" />}
  </Show>
);

/** A dropdown: a button that opens a listbox with a filter field; a press outside closes it. */
const Dropdown: Component<{
  label: string;
  button: JSX.Element;
  open: Accessor<boolean>;
  set_open: (open: boolean) => void;
  children: JSX.Element;
}> = (props) => {
  let root: HTMLDivElement | undefined;
  const outside = (event: MouseEvent) => {
    if (props.open() && root !== undefined && !root.contains(event.target as Node)) props.set_open(false);
  };
  window.addEventListener("mousedown", outside);
  onCleanup(() => window.removeEventListener("mousedown", outside));
  return (
    <div class="smart-dropdown" classList={{ "is-open": props.open() }} ref={root}>
      <button
        type="button"
        class="select select-button"
        aria-haspopup="listbox"
        aria-expanded={props.open()}
        onClick={() => props.set_open(!props.open())}
      >
        <span class="sr-only">{props.label}: </span>
        {props.button}
      </button>
      <Show when={props.open()}>
        <div class="smart-menu">{props.children}</div>
      </Show>
    </div>
  );
};

export const SmartLayersPage: Component = () => {
  const settings = useSmartLayerSettings();
  const apps = useAppState();
  const layout = useLayout();

  const [source, set_source] = createSignal<Source>(read_source());
  const [running, set_running] = createSignal<AppInfo[]>([]);
  const [running_loading, set_running_loading] = createSignal(false);
  const [chosen_app, set_chosen_app] = createSignal<AppInfo | null>(null);
  const [chosen_layer, set_chosen_layer] = createSignal<LayerOption | null>(null);
  const [app_filter, set_app_filter] = createSignal("");
  const [layer_filter, set_layer_filter] = createSignal("");
  const [app_open, set_app_open] = createSignal(false);
  const [layer_open, set_layer_open] = createSignal(false);

  void settings.load();

  const load_running = async () => {
    set_running_loading(true);
    const list = await bridge.list_running_apps();
    set_running(list ?? []);
    set_running_loading(false);
  };
  if (source() === "running") void load_running();

  const choose_source = (next: Source) => {
    set_source(next);
    write_source(next);
    if (next === "running") void load_running();
  };

  const listed = () => (source() === "running" ? running() : apps.apps());
  const shown_apps = () => filter_apps(listed(), app_filter());
  const options = () => layer_options(layout.layers());
  const shown_layers = () => filter_layers(options(), layer_filter());

  // Both choices made: link, then leave the layer for the next application.
  createEffect(() => {
    const app = chosen_app();
    const layer = chosen_layer();
    if (app === null || layer === null) return;
    set_chosen_app(null);
    void settings.link(layer.index, app.id, app.name);
  });

  const app_empty = () => {
    if (source() === "running" && running_loading()) return "Looking for running applications…";
    if (listed().length === 0) return source() === "running" ? "No running applications found." : "No installed applications found.";
    if (shown_apps().length === 0) return "Nothing matches that.";
    return null;
  };

  const tracking = apps.tracking;
  const unavailable = () => {
    const t = tracking();
    return t !== null && "Unavailable" in t ? t.Unavailable.reason : null;
  };

  return (
    <section class="page smart-page">
      <header class="page-header">
        <h1 class="smart-title">Welcome to smart layers</h1>
        <p class="smart-lede">
          Tarnell can automatically switch your layers according to the currently
          active window. Link layers to installed or running applications to enable
          this feature.
        </p>
      </header>

      <label class="smart-enable-row">
        <input
          class="switch smart-enable"
          type="checkbox"
          role="switch"
          checked={settings.value().enabled}
          onChange={(event) => {
            const wanted = event.currentTarget.checked;
            event.currentTarget.checked = settings.value().enabled;
            void settings.set_enabled(wanted);
          }}
        />
        <span>Turn on smart layers</span>
      </label>

      <Show when={tracking() === null}>
        <p class="smart-tracking">Checking active app tracking…</p>
      </Show>
      <Show when={unavailable()}>
        {(reason) => (
          <div class="smart-notice" role="note">
            <p class="smart-notice-title">Active app tracking unavailable</p>
            <p class="smart-notice-detail">{reason()}</p>
          </div>
        )}
      </Show>

      <div class="smart-picker">
        <Dropdown
          label="Application"
          open={app_open}
          set_open={set_app_open}
          button={
            <Show when={chosen_app()} fallback={<span class="smart-placeholder">Select Program</span>}>
              {(app) => (
                <>
                  <AppIcon name={app().name} icon={app().icon?.path} />
                  <span class="smart-option-name">{app().name}</span>
                </>
              )}
            </Show>
          }
        >
          <div class="smart-sources" role="group" aria-label="Applications">
            <For each={[["installed", "Installed"], ["running", "Running"]] as const}>
              {([name, label]) => (
                <button
                  type="button"
                  class="smart-source"
                  classList={{ "is-on": source() === name }}
                  aria-pressed={source() === name}
                  onClick={() => choose_source(name)}
                >
                  {label}
                </button>
              )}
            </For>
          </div>
          <input
            class="input smart-filter"
            type="text"
            placeholder="Filter applications"
            aria-label="Filter applications"
            value={app_filter()}
            onInput={(event) => set_app_filter(event.currentTarget.value)}
          />
          <Show when={app_empty()} fallback={
            <ul class="smart-options" role="listbox" aria-label="Applications">
              <For each={shown_apps()}>
                {(app) => (
                  <li
                    class="smart-option"
                    role="option"
                    tabindex="0"
                    aria-selected={chosen_app()?.id === app.id}
                    onClick={() => {
                      set_chosen_app(app);
                      set_app_open(false);
                    }}
                    onKeyDown={(event) => {
                      if (event.key !== "Enter" && event.key !== " ") return;
                      event.preventDefault();
                      set_chosen_app(app);
                      set_app_open(false);
                    }}
                  >
                    <AppIcon name={app.name} icon={app.icon?.path} />
                    <span class="smart-option-name">{app.name}</span>
                  </li>
                )}
              </For>
            </ul>
          }>
            {(text) => <p class="smart-empty">{text()}</p>}
          </Show>
        </Dropdown>

        <Dropdown
          label="Layer"
          open={layer_open}
          set_open={set_layer_open}
          button={
            <Show when={chosen_layer()} fallback={<span class="smart-placeholder">Select layer</span>}>
              {(layer) => (
                <span class="smart-option-name">
                  {layer().name} {layer().index}
                </span>
              )}
            </Show>
          }
        >
          <input
            class="input smart-filter"
            type="text"
            placeholder="Filter layers"
            aria-label="Filter layers"
            value={layer_filter()}
            onInput={(event) => set_layer_filter(event.currentTarget.value)}
          />
          <ul class="smart-options" role="listbox" aria-label="Layers">
            <For each={shown_layers()}>
              {(option) => (
                <li
                  class="smart-option"
                  role="option"
                  tabindex="0"
                  aria-selected={chosen_layer()?.index === option.index}
                  onClick={() => {
                    set_chosen_layer(option);
                    set_layer_open(false);
                  }}
                  onKeyDown={(event) => {
                    if (event.key !== "Enter" && event.key !== " ") return;
                    event.preventDefault();
                    set_chosen_layer(option);
                    set_layer_open(false);
                  }}
                >
                  <span class="chip-index">{option.index}</span>
                  <span class="smart-option-name">{option.name}</span>
                </li>
              )}
            </For>
          </ul>
        </Dropdown>
      </div>

      <hr class="smart-rule" />
      <h2 class="smart-section">Linked layers</h2>
      <Show when={settings.value().links.length > 0} fallback={<p class="smart-none">No linked layers</p>}>
        <ul class="smart-links">
          <For each={settings.value().links}>
            {(link) => {
              const icon = () => apps.apps().find((app) => app.id === link.app)?.icon?.path ?? null;
              return (
                <li class="smart-link" classList={{ "is-active": apps.active() === link.app }}>
                  <AppIcon name={link.name ?? ""} icon={icon()} />
                  <span class="smart-option-name">{link.name ?? ""}</span>
                  <span class="chip-index" aria-label={`Layer ${link.layer}`}>
                    {link.layer}
                  </span>
                  <button type="button" onClick={() => void settings.unlink(link.app)}>
                    Unlink
                  </button>
                </li>
              );
            }}
          </For>
        </ul>
      </Show>
    </section>
  );
};
