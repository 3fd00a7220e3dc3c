// How large a key's legends are drawn, from an estimate of each character's width. Drawing units:
// one key unit is 100.

const NARROW = new Set([..."!',.:;I`ijl|"]);
const THIN = new Set([..." ()/[\\]frt"]);
const WIDE_RANGES: [number, number][] = [
  [0x1100, 0x115f],
  [0x2e80, 0xa4cf],
  [0xac00, 0xd7a3],
  [0xf900, 0xfaff],
  [0xfe30, 0xfe6f],
  [0xff00, 0xff60],
  [0x1f000, 0x1faff],
];

export function char_width(ch: string): number {
  if (NARROW.has(ch)) return 0.3;
  if (THIN.has(ch)) return 0.37;
  if (ch === "m" || ch === "w") return 0.83;
  if (ch === "@" || ch === "M" || ch === "W") return 0.92;
  if (/^[0-9A-Z]$/.test(ch)) return 0.62;
  const code = ch.codePointAt(0) ?? 0;
  if (WIDE_RANGES.some(([lo, hi]) => code >= lo && code <= hi)) return 1.1;
  return 0.53;
}

/** Width of a text in em; an empty text counts 0.1. */
export function text_width(text: string): number {
  if (text === "") return 0.1;
  let width = 0;
  for (const ch of text) width += char_width(ch);
  return width;
}

const chars = (text: string) => [...text].length;
export const TAP_SIZES = [26, 20, 15] as const;
export const HOLD_SIZES = [20, 16, 13] as const;
const base_size = (n: number, table: readonly number[]) => (n < 3 ? table[0] : n < 8 ? table[1] : table[2]);
export const LINE_PITCH = 1.15;

export interface TextLegend {
  lines: string[];
  size: number;
}
export interface GlyphLegend {
  glyph: number;
  companion: number | null;
}

/** The available box of a legend in drawing units. */
export function legend_box(w: number, h: number, kind: "tap" | "hold", has_hold: boolean) {
  const width = w * 100 - 18;
  if (kind === "hold") return { width, height: h * 100 - 8 };
  return { width, height: has_hold ? (h * 100 - 8) / 2 : h * 100 - 18 };
}

export function hold_size(text: string, width: number): number {
  return Math.min(base_size(chars(text), HOLD_SIZES), width / text_width(text));
}

/** Splits words into `k` consecutive lines so that the widest line is as narrow as possible. */
function best_split(words: string[], k: number): string[] {
  const hundredths = (line: string) => Math.trunc(text_width(line) * 100);
  let best: string[] = [];
  let best_widest = Infinity;
  const walk = (start: number, left: number, lines: string[]) => {
    if (left === 1) {
      const all = [...lines, words.slice(start).join(" ")];
      const widest = Math.max(...all.map(hundredths));
      if (widest < best_widest) {
        best = all;
        best_widest = widest;
      }
      return;
    }
    for (let end = start + 1; end <= words.length - left + 1; end++) walk(end, left - 1, [...lines, words.slice(start, end).join(" ")]);
  };
  walk(0, k, []);
  return best;
}

/** A tap legend on one line or, when that is larger, split over two or three lines. */
export function tap_layout(text: string, width: number, height: number): TextLegend {
  let best: TextLegend = { lines: [text], size: Math.min(base_size(chars(text), TAP_SIZES), width / text_width(text)) };
  const words = text.split(" ").filter((w) => w !== "");
  for (let k = 2; k <= Math.min(3, words.length); k++) {
    const lines = best_split(words, k);
    const longest = Math.max(...lines.map(chars));
    const widest = Math.max(...lines.map(text_width));
    const size = Math.min(base_size(longest, TAP_SIZES), width / widest, height / (k * LINE_PITCH));
    if (size > best.size) best = { lines, size };
  }
  return best;
}

/** A glyph and its optional companion text. */
export function glyph_layout(kind: "tap" | "hold", companion: string | null, width: number): GlyphLegend {
  const glyph = ((kind === "tap" ? TAP_SIZES : HOLD_SIZES)[0] * 4) / 3;
  if (companion === null || companion === "") return { glyph, companion: null };
  const n = chars(companion);
  const factor = n < 2 ? 0.75 : n < 5 ? 0.55 : 0.5;
  return { glyph, companion: Math.min(glyph * factor, width / text_width(companion)) };
}

export const text_block = (legend: TextLegend) => legend.size * 0.7275 + legend.size * (legend.lines.length - 1) * LINE_PITCH;
export const glyph_block = (legend: GlyphLegend) => legend.glyph * 0.9375 + (legend.companion === null ? 0 : legend.companion * 1.0275);

/** With both legends, the factor both are scaled by so they fit the key's height. */
export const stack_scale = (h: number, tap_block: number, hold_block: number) => Math.min(1, (h * 100 - 32) / (tap_block + hold_block));
export const STACK_GAP = 14;
