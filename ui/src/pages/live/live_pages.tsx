// The live layout ("/layout") and heatmap ("/heatmap") pages: a layer bar over the keyboard
// drawing. The sign-in page takes their place while the keyboard's layout is private.
import { useNavigate } from "@solidjs/router";
import { type Component, createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from "solid-js";
import * as bridge from "../../bridge/bridge";
import type { KeyboardModel } from "../../bridge/records";
import { board_of, is_left_half, thumb_keys } from "../../geometry/boards";
import { useConnection } from "../../stores/connection";
import { useTheme } from "../../stores/theme";
import { all_layers, MAX_LAYERS, useHeatmap } from "../../stores/heatmap_store";
import { useKeyIcons } from "../../stores/key_icons";
import { useKeyTypeColors } from "../../stores/key_colors";
import { type LayoutLayer, layer_faces, type Metadata, system_of } from "./key_legends";
import { KeyboardView } from "./keyboard_view";
import { useLayout } from "../../stores/layout_store";
import { SignInPage } from "../sign_in/sign_in_page";
import { color_name } from "../../pellum/pellum_glyphs";
import { WebConnect } from "../connect/web_connect";

/** Keys whose default action would move the page while someone types on the keyboard. */
const HELD_BACK = new Set([" ", "Enter", "Tab", "Home", "End", "PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"]);
export const REVEAL_MS = 800;

export const layer_name = (layer: LayoutLayer | undefined, index: number) => {
  const title = layer?.title ?? "";
  return title !== "" ? title : `Layer ${index}`;
};

/** "{:.1}%" of part over whole; "0%" when the whole is 0. */
export const share = (part: number, whole: number) => (whole === 0 ? "0%" : `${((part * 100) / whole).toFixed(1)}%`);

export interface RankRow {
  layer: number;
  index: number;
  count: number;
}
/** The eight most pressed keys; with all layers every (layer, key) pair is a candidate of its own. */
export function most_used(layers: number[][], chosen: number | "all"): RankRow[] {
  const rows: RankRow[] = [];
  const scan = chosen === "all" ? layers.slice(0, MAX_LAYERS).map((l, i) => [i, l] as const) : [[chosen, layers[chosen] ?? []] as const];
  for (const [layer, counts] of scan) counts.forEach((count, index) => count > 0 && rows.push({ layer, index, count }));
  // Array.prototype.sort is stable: equal counts keep layer-then-key order.
  return rows.sort((a, b) => b.count - a.count).slice(0, 8);
}

const HeatIntro: Component<{ start: () => void }> = (props) => {
  let button!: HTMLButtonElement;
  onMount(() => button.focus());
  return (
    <div class="modal-backdrop heat-intro">
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="heat-intro-title">
        <h2 id="heat-intro-title">See which keys you use</h2>
        <p>
          Some keys are easier to reach than others. The heatmap shows which keys you actually use while you work, so you
          can shape your layout around how you type.
        </p>
        <p>Start recording and let it run while you work. Come back in a while to see how you did.</p>
        <p>
          Each layer has its own counts, so you can tune every layer on its own. Counts belong to this layout revision:
          flashing a new one starts over.
        </p>
        <button ref={button} type="button" class="button button-primary" onClick={props.start}>
          Start recording
        </button>
      </div>
    </div>
  );
};

const Board: Component<{ model: KeyboardModel; heatmap: boolean }> = (props) => {
  const connection = useConnection();
  const layout = useLayout();
  const colors = useKeyTypeColors();
  const icons = useKeyIcons();
  const theme = useTheme();
  const heat_store = useHeatmap();
  const navigate = useNavigate();
  const board = board_of(props.model);
  const system = system_of(navigator.userAgent);

  const layers = () => layout.layers() as LayoutLayer[];
  // Memos, so that a key press (a new connection record) does not redraw the legends.
  const live_layer = createMemo(() => connection.connection().layer ?? 0);
  // Layout page: the previewed layer, until the keyboard's own layer changes.
  const [preview, set_preview] = createSignal<number | null>(null);
  createEffect(on(live_layer, () => set_preview(null), { defer: true }));
  // Heatmap page: its own choice, "all" when it opens.
  const [chosen, set_chosen] = createSignal<number | "all">("all");
  const shown = () => (props.heatmap ? (chosen() === "all" ? live_layer() : (chosen() as number)) : (preview() ?? live_layer()));

  const meta: Metadata = {
    key: (code) => layout.key_data(code) as ReturnType<Metadata["key"]>,
    category: (id) => layout.category_code(id),
  };
  const faces = createMemo(() => {
    layout.metadata();
    return layer_faces(layers(), shown(), board.keys.length, meta, system, colors.enabled());
  });
  const held = createMemo(() => new Set(connection.connection().held));
  const board_status = createMemo(
    () => {
      const record = connection.connection();
      return record.device === null ? null : { battery: record.device.battery, trrs: record.trrs };
    },
    null,
    { equals: (a, b) => a === b || (a !== null && b !== null && a.battery === b.battery && a.trrs === b.trrs) },
  );
  const glow = () => layers()[shown()]?.color ?? null;

  // The heatmap's shown counts and figures.
  const counts = createMemo(() => {
    const all = heat_store.record().heatmap.layers;
    const c = chosen();
    const list = c === "all" ? all_layers(all, board.keys.length) : (all[c] ?? []);
    return board.keys.map((_, i) => list[i] ?? 0);
  });
  const shown_total = () => counts().reduce((a, b) => a + b, 0);
  const scope = () => (chosen() === "all" ? "of all strokes" : "of this layer");
  const key_label = (index: number, name: string) => {
    const n = counts()[index];
    return n === 0 ? `${name}: no strokes` : `${name}: ${n} strokes, ${share(n, shown_total())} ${scope()}`;
  };

  const [revealing, set_revealing] = createSignal(true);
  const reveal_timer = setTimeout(() => set_revealing(false), REVEAL_MS);
  onCleanup(() => clearTimeout(reveal_timer));

  // The heatmap page's own state.
  const [asking, set_asking] = createSignal(false);
  const [was_recording, set_was_recording] = createSignal(false);
  createEffect(() => {
    if (heat_store.record().enabled) set_was_recording(true);
  });
  const [hover, set_hover] = createSignal<{ index: number; top: number; left: number; below: boolean } | null>(null);
  const on_hover = (index: number | null, element?: Element) => {
    if (index === null || element === undefined) return set_hover(null);
    const r = element.getBoundingClientRect();
    const below = r.top < 72;
    set_hover({ index, left: r.left + r.width / 2, top: below ? r.bottom + 8 : r.top - 8, below });
  };
  const rows = createMemo(() => most_used(heat_store.record().heatmap.layers, chosen()));
  const hands = () => {
    if (board.split === null) return null;
    let left = 0;
    let right = 0;
    counts().forEach((c, i) => (is_left_half(board, i) ? (left += c) : (right += c)));
    return { left, right };
  };
  const thumbs = () => thumb_keys(board).reduce((s, i) => s + counts()[i], 0);

  const chips = (
    <div class="layer-chips" role="group" aria-label={props.heatmap ? "Heatmap layers" : "Layers"}>
      <Show when={props.heatmap}>
        <button type="button" class="chip" aria-pressed={chosen() === "all"} onClick={() => set_chosen("all")}>
          All layers
        </button>
      </Show>
      <For each={layers()}>
        {(layer, i) => {
          // The layout page marks where the keyboard is; a previewed layer is only looked at.
          const selected = () => (props.heatmap ? chosen() === i() : live_layer() === i());
          return (
            <button
              type="button"
              class="chip"
              classList={{ "is-previewed": !props.heatmap && preview() === i() && i() !== live_layer() }}
              aria-pressed={selected()}
              onClick={() => (props.heatmap ? set_chosen(i()) : set_preview(i() === live_layer() ? null : i()))}
            >
              {layer_name(layer, i())}
              <span class="chip-index">{i()}</span>
              <Show when={i() === live_layer()}>
                <span class="chip-live" title="The keyboard is on this layer" />
                <span class="visually-hidden">, keyboard is on this layer</span>
              </Show>
            </button>
          );
        }}
      </For>
    </div>
  );

  return (
    <>
      <div class="layer-bar">
        {chips}
        <div class="layer-bar-end">
          <Show
            when={props.heatmap}
            fallback={
              <Show when={glow()}>
                {(colour) => (
                  <span class="glow-label">
                    This layer glows: <span class="swatch" style={`background: ${colour()}`} />
                    <span class="glow-name">{color_name(colour())}</span>
                  </span>
                )}
              </Show>
            }
          >
            <div class="heatmap-controls">
              <button
                type="button"
                class="button heat-record"
                classList={{ "is-recording": heat_store.record().enabled }}
                disabled={!heat_store.loaded()}
                onClick={() => heat_store.set_enabled(!heat_store.record().enabled)}
              >
                <span class="dot" aria-hidden="true" />
                {heat_store.record().enabled ? "Stop recording" : "Start recording"}
              </button>
              <span class="badge heat-total">{heat_store.total()}</span>
              <button
                type="button"
                class="button heat-clear"
                classList={{ "button-danger": asking() }}
                disabled={heat_store.total() === 0}
                onClick={() => {
                  if (!asking()) return set_asking(true);
                  heat_store.clear();
                  set_asking(false);
                }}
              >
                {asking() ? "Are you sure?" : "Clear"}
              </button>
              <button type="button" class="button heat-cancel" classList={{ "is-idle": !asking() }} disabled={!asking()} onClick={() => set_asking(false)}>
                Cancel
              </button>
            </div>
          </Show>
        </div>
      </div>
      <Show when={layout.error()}>{(text) => <p class="note note-alert">Legends unavailable: {text()}</p>}</Show>
      <Show when={props.heatmap && heat_store.save_error()}>{(line) => <p class="note note-alert heat-save-error">{line()}</p>}</Show>
      <Show when={props.heatmap && !heat_store.loaded()}>
        <p class="note heat-loading">Loading counts…</p>
      </Show>
      <Show when={props.heatmap && heat_store.record().enabled && heat_store.total() === 0}>
        <p class="heat-empty">
          <strong>Recording</strong> Start typing to see which keys you use.
        </p>
      </Show>
      <div class="heatmap-body" classList={{ "has-insights": props.heatmap && heat_store.total() > 0 }}>
        <div class="keyboard-stage">
          <KeyboardView
            model={props.model}
            faces={faces}
            held={held}
            glow={glow()}
            heat={props.heatmap ? counts : null}
            picture={(icon) => icons.get(icon, theme.theme())}
            revealing={revealing()}
            status={board_status}
            key_label={props.heatmap ? key_label : undefined}
            on_hover={props.heatmap ? on_hover : undefined}
          />
        </div>
        <Show when={props.heatmap}>
          <Show when={hover()}>
            {(h) => (
              <div class="heat-tooltip" classList={{ "is-below": h().below }} style={{ top: `${h().top}px`, left: `${h().left}px` }}>
                <strong>{faces()[h().index]?.name}</strong>
                <span>{counts()[h().index]} strokes</span>
                <span>
                  {share(counts()[h().index], shown_total())} {scope()}
                </span>
              </div>
            )}
          </Show>
          <div class="heat-scale" role="img" aria-label="Colour scale from fewer to more strokes">
            <span>Fewer</span>
            <span class="heat-ramp" />
            <span>More</span>
          </div>
          <Show when={heat_store.total() > 0}>
            <aside class="heat-insights" aria-label="Heatmap summary">
              <h2>Most used</h2>
              <ol class="heat-rank">
                <For each={rows()}>
                  {(row) => (
                    <li>
                      <span class="heat-rank-name">
                        {layer_faces(layers(), row.layer, board.keys.length, meta, system, false)[row.index]?.name}
                      </span>
                      <Show when={chosen() === "all"}>
                        <span class="heat-rank-layer">{layer_name(layers()[row.layer], row.layer)}</span>
                      </Show>
                      <span class="heat-rank-share">{share(row.count, shown_total())}</span>
                      <span class="heat-rank-count">{row.count}</span>
                      <span class="heat-rank-bar" style={{ width: `${((row.count * 100) / Math.max(1, rows()[0].count)).toFixed(1)}%` }} />
                    </li>
                  )}
                </For>
              </ol>
              <Show when={hands()}>
                {(h) => (
                  <div class="heat-hands">
                    <span class="heat-hands-bar" style={{ width: `${(h().left + h().right === 0 ? 0 : (h().left * 100) / (h().left + h().right)).toFixed(1)}%` }} />
                    <span>Left {share(h().left, h().left + h().right)}</span>
                    <span>Right {share(h().right, h().left + h().right)}</span>
                  </div>
                )}
              </Show>
              <p class="heat-thumbs">Thumb keys {share(thumbs(), shown_total())} of strokes</p>
            </aside>
          </Show>
          <Show when={heat_store.loaded() && !heat_store.record().enabled && !was_recording()}>
            <HeatIntro start={() => heat_store.set_enabled(true)} />
          </Show>
        </Show>
      </div>
      <Show when={!props.heatmap}>
        <button type="button" class="button button-ghost" onClick={() => navigate("/heatmap")}>
          View heatmap
        </button>
      </Show>
    </>
  );
};

/**
 * The board's page holds back the keys that would scroll it or press its focused button, for as
 * long as it is shown: typing on the connected keyboard while watching must not move the page. The
 * sign-in page and the connect screen that take its place need those keys, and so does a dialog.
 */
const BoardPage: Component<{ model: KeyboardModel | null; heatmap: boolean }> = (props) => {
  const on_key = (event: KeyboardEvent) => {
    if (!HELD_BACK.has(event.key)) return;
    if (document.querySelector(".modal-backdrop:not(.heat-intro)") !== null) return;
    event.preventDefault();
  };
  window.addEventListener("keydown", on_key);
  window.addEventListener("keyup", on_key);
  onCleanup(() => {
    window.removeEventListener("keydown", on_key);
    window.removeEventListener("keyup", on_key);
  });
  return (
    <section class="page page-full page-board">
      <Show when={props.model} keyed>
        {(m) => <Board model={m} heatmap={props.heatmap} />}
      </Show>
    </section>
  );
};

export const LivePage: Component<{ heatmap: boolean }> = (props) => {
  const layout = useLayout();
  const connection = useConnection();
  const model = () => connection.connection().device?.model ?? null;
  return (
    <Show when={bridge.is_desktop() || connection.connection().device !== null} fallback={<WebConnect />}>
      <Show when={!layout.is_private()} fallback={<SignInPage />}>
        <BoardPage model={model()} heatmap={props.heatmap} />
      </Show>
    </Show>
  );
};
