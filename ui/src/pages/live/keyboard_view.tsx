// The connected keyboard as one SVG picture: caps, legends, glyphs and pictures of one layer, the
// held keys, the heatmap's fill and, on the split wireless board, the halves' charge and link.
// Each key's attributes follow their own inputs, so a key press touches only that key's element.
import { type Accessor, type Component, createMemo, For, type JSX, Show } from "solid-js";
import type { Battery, KeyboardModel } from "../../bridge/records";
import { board_of, extent, type KeyGeometry } from "../../geometry/boards";
import {
  HEAT_WARM,
  heat_fill,
  heat_intensity,
  type KeyFace,
  type Legend,
} from "./key_legends";
import {
  glyph_block,
  glyph_layout,
  type GlyphLegend,
  hold_size,
  legend_box,
  LINE_PITCH,
  STACK_GAP,
  stack_scale,
  tap_layout,
  text_block,
  type TextLegend,
} from "./legend_size";

export const UNIT = 100;
const INSET = 4;
const PAD = 12;

export interface DrawingProps {
  model: KeyboardModel;
  /** Every key's face on the shown layer. */
  faces: Accessor<KeyFace[]>;
  held: Accessor<ReadonlySet<number>>;
  /** The layer's glow colour, if it has one. */
  glow?: string | null;
  /** Heatmap mode: the shown count of every key. */
  heat?: Accessor<number[]> | null;
  /** The data URL of a key picture, once loaded. */
  picture?: (icon: string) => string | undefined;
  revealing?: boolean;
  /** The split wireless board's halves. */
  status?: Accessor<{ battery: Battery; trrs: boolean | null } | null>;
  label?: string;
  /** Accessible label of a key (heatmap mode). */
  key_label?: (index: number, name: string) => string;
  on_hover?: (index: number | null, element?: Element) => void;
}

/** Key groups per column: keys whose left edge rounds to the same drawing unit, by increasing x. */
export function columns_of(keys: KeyGeometry[]): number[][] {
  const by_x = new Map<number, number[]>();
  keys.forEach((k, i) => {
    const x = Math.sign(k.x) * Math.round(Math.abs(k.x * UNIT));
    by_x.set(x, [...(by_x.get(x) ?? []), i]);
  });
  return [...by_x.entries()].sort((a, b) => a[0] - b[0]).map(([, indices]) => indices);
}

type Placed =
  | { kind: "text"; legend: TextLegend; top: number }
  | { kind: "glyph"; legend: GlyphLegend; glyph: string; companion: string | null; top: number };

/** Sizes and stacks a key's legends; tops are in drawing units from the key's top edge. */
export function place_legends(k: KeyGeometry, tap: Legend | null, hold: Legend | null): { tap: Placed | null; hold: Placed | null } {
  const size = (legend: Legend, kind: "tap" | "hold"): Placed => {
    const box = legend_box(k.w, k.h, kind, hold !== null);
    if (legend.kind === "glyph") {
      return { kind: "glyph", legend: glyph_layout(kind, legend.companion, box.width), glyph: legend.glyph, companion: legend.companion, top: 0 };
    }
    const text =
      kind === "hold" ? { lines: [legend.text], size: hold_size(legend.text, box.width) } : tap_layout(legend.text, box.width, box.height);
    return { kind: "text", legend: text, top: 0 };
  };
  const block = (p: Placed) => (p.kind === "text" ? text_block(p.legend) : glyph_block(p.legend));
  const scale = (p: Placed, s: number): Placed =>
    p.kind === "text"
      ? { ...p, legend: { ...p.legend, size: p.legend.size * s } }
      : { ...p, legend: { glyph: p.legend.glyph * s, companion: p.legend.companion === null ? null : p.legend.companion * s } };
  const height = k.h * UNIT;
  let a = tap === null || (tap.kind === "text" && tap.text === "") ? null : size(tap, "tap");
  let b = hold === null || (hold.kind === "text" && hold.text === "") ? null : size(hold, "hold");
  if (a !== null && b !== null) {
    const s = stack_scale(k.h, block(a), block(b));
    a = scale(a, s);
    b = scale(b, s);
    const total = block(a) + STACK_GAP + block(b);
    a.top = (height - total) / 2;
    b.top = a.top + block(a) + STACK_GAP;
  } else {
    const one = a ?? b;
    if (one !== null) one.top = (height - block(one)) / 2;
  }
  return { tap: a, hold: b };
}

const LegendView: Component<{ placed: Placed; x: number; y: number; hold: boolean }> = (props) => {
  const p = props.placed;
  if (p.kind === "glyph") {
    const base = props.y + p.top + p.legend.glyph * 0.9375;
    return (
      <>
        <text class={props.hold ? "key-icon key-icon-hold" : "key-icon"} x={props.x} y={base} font-size={String(p.legend.glyph)} text-anchor="middle">
          {p.glyph}
        </text>
        <Show when={p.companion !== null && p.legend.companion !== null}>
          <text class={props.hold ? "key-legend key-legend-hold" : "key-legend"} x={props.x} y={base + (p.legend.companion ?? 0) * 1.0275} font-size={String(p.legend.companion ?? 0)} text-anchor="middle">
            {p.companion}
          </text>
        </Show>
      </>
    );
  }
  const size = p.legend.size;
  return (
    <text class={props.hold ? "key-legend key-legend-hold" : "key-legend"} font-size={String(size)} text-anchor="middle">
      <For each={p.legend.lines}>
        {(line, i) => (
          <tspan x={props.x} y={props.y + p.top + size * 0.7275 + i() * size * LINE_PITCH}>
            {line}
          </tspan>
        )}
      </For>
    </text>
  );
};

const KeyView: Component<{ index: number; k: KeyGeometry; props: DrawingProps }> = (p) => {
  const { index, k } = p;
  const d = p.props;
  const face = () => d.faces()[index];
  const heat = createMemo(() => {
    const counts = d.heat?.();
    if (!counts) return 0;
    const max = counts.reduce((m, c) => (c > m ? c : m), 0);
    return heat_intensity(counts[index] ?? 0, max);
  });
  const class_name = createMemo(() => {
    const f = face();
    let name = d.glow ? "key has-glow" : "key";
    if (d.held().has(index)) name += " is-pressed";
    if (d.heat) {
      const h = heat();
      if (h >= HEAT_WARM) name += " is-heated is-warm";
      else if (h > 0) name += " is-heated";
    }
    if (f?.category) name += ` ${f.category}`;
    if (f?.transparent) name += " transparent";
    return name;
  });
  const x = k.x * UNIT;
  const y = k.y * UNIT;
  const transform = k.rotation ? `rotate(${k.rotation.angle} ${k.rotation.cx * UNIT} ${k.rotation.cy * UNIT})` : undefined;
  const placed = createMemo(() => {
    const f = face();
    return f ? place_legends(k, f.tap, f.hold) : { tap: null, hold: null };
  });
  const picture = () => {
    const icon = face()?.picture;
    return icon && d.picture ? d.picture(icon) : undefined;
  };
  const cx = x + (k.w * UNIT) / 2;
  const cap = { x: x + INSET, y: y + INSET, width: k.w * UNIT - 2 * INSET, height: k.h * UNIT - 2 * INSET };
  return (
    <g
      class={class_name()}
      data-index={index}
      transform={transform}
      style={d.glow ? `--key-glow: ${d.glow}` : undefined}
      role={d.key_label ? "img" : undefined}
      aria-label={d.key_label ? d.key_label(index, face()?.name ?? `Key ${index + 1}`) : undefined}
      onMouseEnter={d.on_hover ? (e) => d.on_hover?.(index, e.currentTarget) : undefined}
      onMouseLeave={d.on_hover ? () => d.on_hover?.(null) : undefined}
    >
      <rect class="key-cap" {...cap} rx="10" />
      <Show when={d.heat && heat() > 0}>
        <rect class="heat-fill" {...cap} rx="10" fill={heat_fill(heat())} />
      </Show>
      <Show
        when={picture()}
        fallback={
          <>
            <Show when={placed().tap} keyed>
              {(t) => <LegendView placed={t} x={cx} y={y} hold={false} />}
            </Show>
            <Show when={placed().hold} keyed>
              {(h) => <LegendView placed={h} x={cx} y={y} hold={true} />}
            </Show>
          </>
        }
      >
        {(src) => <image class="key-picture" href={src()} x={cx - 30} y={y + (k.h * UNIT) / 2 - 30} width="60" height="60" />}
      </Show>
    </g>
  );
};

const BATTERY_PATH = "M0 0h26v4h3v8h-3v4H0z";

const BoardStatus: Component<{ keys: KeyGeometry[]; split: number; status: { battery: Battery; trrs: boolean | null } }> = (props) => {
  const left_edge = Math.max(...props.keys.slice(0, props.split).filter((k) => !k.rotation).map((k) => (k.x + k.w) * UNIT));
  const right_edge = Math.min(...props.keys.slice(props.split).filter((k) => !k.rotation).map((k) => k.x * UNIT));
  const mid = (left_edge + right_edge) / 2;
  const half = (value: number | null, charging: boolean | null, dx: number): JSX.Element => (
    <Show when={value !== null}>
      <g class="status-batt" classList={{ "is-low": (value ?? 100) < 16 && charging !== true }}>
        <path class="batt-glyph" d={BATTERY_PATH} transform={`translate(${mid + dx} 8) scale(1.4)`} />
        <text x={mid + dx + 20} y={55} text-anchor="middle" font-weight="bold">
          {value}%
        </text>
      </g>
    </Show>
  );
  const link = (cabled: boolean): JSX.Element => (
    <g class={cabled ? "status-link is-cabled" : "status-link is-wireless"}>
      <title>{cabled ? "Halves linked by cable" : "Halves linked wirelessly"}</title>
      <line class="link-line" x1={mid - 40} y1={80} x2={mid + 40} y2={80} />
      <g class="link-mark">
        <circle class="link-badge" cx={mid} cy={80} r={12} />
        <path class="badge-icon" d={cabled ? `M${mid - 4} ${74}h8v6h-8z` : `M${mid - 6} ${84}a8 8 0 0 1 12 0`} />
      </g>
    </g>
  );
  return (
    <g class="board-status">
      {half(props.status.battery.left, props.status.battery.left_charging, -60)}
      {half(props.status.battery.right, props.status.battery.right_charging, 20)}
      {/* Drawn anew on each change of state, so its entry plays once per state and not on every reading. */}
      <Show when={props.status.trrs === true} fallback={link(false)}>
        {link(true)}
      </Show>
    </g>
  );
};

export const KeyboardView: Component<DrawingProps> = (props) => {
  const board = board_of(props.model);
  const box = extent(board);
  const width = (box.x1 - box.x0) * UNIT + 2 * PAD;
  const height = (box.y1 - box.y0) * UNIT + 2 * PAD;
  const columns = columns_of(board.keys);
  return (
    <svg
      class="keyboard"
      classList={{ "is-heatmap": Boolean(props.heat), "is-revealing": Boolean(props.revealing) }}
      role="img"
      aria-label={props.label ?? board.name}
      viewBox={`0 0 ${width} ${height}`}
    >
      <g transform={`translate(${PAD - box.x0 * UNIT} ${PAD - box.y0 * UNIT})`}>
        <For each={columns}>
          {(indices, column) => (
            <g class="key-column" style={`--column: ${column()}`}>
              <For each={indices}>{(index) => <KeyView index={index} k={board.keys[index]} props={props} />}</For>
            </g>
          )}
        </For>
        <Show when={board.split !== null && props.model === "WirelessCorvane" && props.status?.()}>
          {(status) => <BoardStatus keys={board.keys} split={board.split as number} status={status()} />}
        </Show>
      </g>
    </svg>
  );
};
