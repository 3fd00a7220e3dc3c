// What each key of one layer shows: its legends, its category and its name, from the layout's
// actions and the keycode metadata.
import { glyph_char, MACRO_LEGEND, MODIFIER_LETTERS, MODIFIER_WORDS } from "../../pellum/pellum_glyphs";

export interface Modifiers {
  leftCtrl?: boolean;
  leftShift?: boolean;
  leftAlt?: boolean;
  leftGui?: boolean;
  rightCtrl?: boolean;
  rightShift?: boolean;
  rightAlt?: boolean;
  rightGui?: boolean;
}
export interface KeyStep {
  code: string;
  layer?: number | null;
  macro?: unknown;
  modifiers?: Modifiers | null;
}
export interface LayoutKey {
  tap?: KeyStep | null;
  hold?: KeyStep | null;
  doubleTap?: KeyStep | null;
  tapHold?: KeyStep | null;
  customLabel?: string | null;
  icon?: string | null;
  emoji?: string | null;
}
export interface LayoutLayer {
  title?: string | null;
  color?: string | null;
  keys?: (LayoutKey | null)[];
}

interface Labels {
  label?: string | null;
  glyph?: string | null;
}
export interface KeyData {
  code: string;
  label?: string | null;
  glyph?: string | null;
  key_category_id?: number;
  os?: { linux?: Labels | null; osx?: Labels | null; win?: Labels | null; others?: Labels | null } | null;
  params?: { layer?: string | null } | null;
}

export interface Metadata {
  key(code: string): KeyData | undefined;
  category(id: number): string | undefined;
}

export type System = "osx" | "win" | "linux" | null;
export function system_of(user_agent: string): System {
  if (user_agent.includes("Mac")) return "osx";
  if (user_agent.includes("Win")) return "win";
  if (user_agent.includes("Linux") || user_agent.includes("X11")) return "linux";
  return null;
}

/** One legend: text, or a glyph of the icon font with an optional companion text. */
export type Legend = { kind: "text"; text: string } | { kind: "glyph"; glyph: string; companion: string | null };

export type Category = "disabled" | "magic" | "modifier" | "macro" | "shine" | "custom";

export interface KeyFace {
  tap: Legend | null;
  hold: Legend | null;
  /** A configurator key picture drawn in place of the tap legend, when it loads. */
  picture: string | null;
  category: Category | null;
  transparent: boolean;
  name: string;
}

const STEPS = ["tap", "hold", "doubleTap", "tapHold"] as const;
const steps_of = (key: LayoutKey | null | undefined): KeyStep[] =>
  key ? STEPS.map((s) => key[s]).filter((s): s is KeyStep => s !== null && s !== undefined) : [];

function modifier_text(m: Modifiers | null | undefined): string | null {
  if (!m) return null;
  const on = [m.leftCtrl || m.rightCtrl, m.leftShift || m.rightShift, m.leftAlt || m.rightAlt, m.leftGui || m.rightGui];
  const picked = on.flatMap((v, i) => (v ? [i] : []));
  if (picked.length === 0) return null;
  if (picked.length === 1) return MODIFIER_WORDS[picked[0]];
  return picked.map((i) => MODIFIER_LETTERS[i]).join("+");
}

/** The legend of one action step. */
export function step_legend(step: KeyStep, meta: Metadata, system: System): Legend | null {
  const data = meta.key(step.code);
  if (data === undefined) return step.macro ? { kind: "text", text: MACRO_LEGEND } : null;
  const own = system === null ? undefined : data.os?.[system];
  const label = own?.label ?? data.os?.others?.label ?? data.label ?? "";
  const glyph_name = own?.glyph ?? data.os?.others?.glyph ?? data.glyph ?? null;
  const layer = step.layer ?? null;
  const mods = modifier_text(step.modifiers);
  const glyph = glyph_name === null ? undefined : glyph_char(glyph_name);
  if (glyph !== undefined) {
    // The glyph stands for the keycode's label; what the step adds to it is the companion.
    const extra = [mods, layer === null ? null : String(layer)].filter((p) => p !== null).join(" ");
    return { kind: "glyph", glyph, companion: extra === "" ? null : extra };
  }
  let text = layer === null ? label : `${label} ${layer}`;
  if (mods !== null) text = `${mods}+${text}`;
  return { kind: "text", text };
}

const legend_text = (legend: Legend | null) =>
  legend === null ? "" : legend.kind === "text" ? legend.text : (legend.companion ?? "");

const is_transparent = (key: LayoutKey | null | undefined) => {
  const steps = steps_of(key);
  if (steps.length === 0 || key?.tap?.macro) return false;
  return steps.every((s) => s.code === "KC_TRANSPARENT");
};

function own_face(key: LayoutKey | null | undefined, meta: Metadata, system: System) {
  const custom = key?.customLabel ?? "";
  const tap_step = key?.tap ? step_legend(key.tap, meta, system) : null;
  const tap: Legend | null = custom !== "" ? { kind: "text", text: custom } : (key?.emoji ? { kind: "text", text: key.emoji } : tap_step);
  const hold = key?.hold ? step_legend(key.hold, meta, system) : null;
  return { tap, hold, picture: key?.icon ?? null };
}

function category_of(key: LayoutKey, meta: Metadata): Category | null {
  const in_category = (code: string, wanted: string) => {
    const id = meta.key(code)?.key_category_id;
    return id !== undefined && meta.category(id) === wanted;
  };
  if (key.tap && (key.hold || key.doubleTap || key.tapHold)) return "magic";
  if (steps_of(key).some((s) => in_category(s.code, "modifier"))) return "modifier";
  if (key.tap?.macro) return "macro";
  if (key.tap && in_category(key.tap.code, "shine")) return "shine";
  if ((key.customLabel ?? "") !== "") return "custom";
  return null;
}

/** The first lower-layer key at this index that holds the shown layer open. */
function holding_key(layers: LayoutLayer[], shown: number, index: number, meta: Metadata): LayoutKey | null {
  for (let l = 0; l < shown; l++) {
    const key = layers[l]?.keys?.[index];
    const holds = steps_of(key).some(
      (s) => s.layer === shown && s.code !== "OSL" && meta.key(s.code)?.params?.layer === "forwardLayers",
    );
    if (holds && key) return key;
  }
  return null;
}

/** Every key's face on the shown layer; `count` is the board's key count. */
export function layer_faces(
  layers: LayoutLayer[],
  shown: number,
  count: number,
  meta: Metadata,
  system: System,
  colors: boolean,
): KeyFace[] {
  const faces: KeyFace[] = [];
  for (let i = 0; i < count; i++) {
    const key = layers[shown]?.keys?.[i] ?? null;
    let face = own_face(key, meta, system);
    let category: Category | null = null;
    let transparent = false;
    const holder = shown > 0 ? holding_key(layers, shown, i, meta) : null;
    if (holder !== null) {
      category = "disabled";
      face = own_face(holder, meta, system);
    } else if (is_transparent(key)) {
      if (shown > 0) {
        transparent = true;
        const base = layers[0]?.keys?.[i];
        if (base) face = own_face(base, meta, system);
      }
    } else if (key !== null) {
      category = category_of(key, meta);
    }
    const text = legend_text(face.tap);
    faces.push({
      ...face,
      category: colors ? category : null,
      transparent,
      name: text !== "" ? text : `Key ${i + 1}`,
    });
  }
  return faces;
}

/** The heat fill of a key with intensity in (0, 1]. */
export function heat_fill(intensity: number): string {
  const v = intensity * 4;
  const i = Math.min(Math.floor(v), 3);
  return `color-mix(in oklab, var(--heat-${i + 1}) ${((v - i) * 100).toFixed(1)}%, var(--heat-${i}))`;
}

export const HEAT_WARM = 0.6;

/** Intensity: the square root of the count over the highest count, at most 1. */
export const heat_intensity = (count: number, max: number) => (max <= 0 || count <= 0 ? 0 : Math.min(1, Math.sqrt(count / max)));
