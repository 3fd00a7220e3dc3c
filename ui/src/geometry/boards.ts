// The four boards' key tables, read at build time from the one geometry file that the program's
// key tables are generated from too, so the two cannot drift apart.
import file from "@tarnell/boards";
import type { KeyboardModel } from "../bridge/records";

export interface KeyGeometry {
  x: number;
  y: number;
  w: number;
  h: number;
  /** Switch-matrix position; a key event carries the column byte first, then the row byte. */
  row: number;
  col: number;
  /** Degrees clockwise about (cx, cy), in key units. */
  rotation: { angle: number; cx: number; cy: number } | null;
}

export interface Board {
  slug: string;
  name: string;
  /** Index of the first right-half key; null for a one-piece board. */
  split: number | null;
  keys: KeyGeometry[];
}

interface FileKey {
  x: number;
  y: number;
  w: number;
  h: number;
  row: number;
  col: number;
  rotation?: [number, number, number];
}
interface FileBoard {
  model: string;
  slug: string;
  name: string;
  split: number | null;
  keys: FileKey[];
}

const by_model = new Map<string, Board>();
for (const b of (file as { boards: FileBoard[] }).boards) {
  by_model.set(b.model, {
    slug: b.slug,
    name: b.name,
    split: b.split,
    keys: b.keys.map((k) => ({
      x: k.x,
      y: k.y,
      w: k.w,
      h: k.h,
      row: k.row,
      col: k.col,
      rotation: k.rotation ? { angle: k.rotation[0], cx: k.rotation[1], cy: k.rotation[2] } : null,
    })),
  });
}

/** The board of a model; the wireless model shares the cabled model's board. */
export function board_of(model: KeyboardModel): Board {
  const board = by_model.get(model === "WirelessCorvane" ? "Corvane" : model);
  if (board === undefined) throw new Error(`no board for ${model}`);
  return board;
}

/** The key index of a key event's (column, row) bytes; undefined when no key sits there. */
export function key_index(board: Board, col: number, row: number): number | undefined {
  const index = board.keys.findIndex((k) => k.col === col && k.row === row);
  return index < 0 ? undefined : index;
}

export const is_left_half = (board: Board, index: number) => board.split === null || index < board.split;

/** The board's thumb cluster: its rotated keys. */
export const thumb_keys = (board: Board): number[] =>
  board.keys.flatMap((k, i) => (k.rotation === null ? [] : [i]));

/** The corners of a key after its rotation, in key units. */
export function corners(k: KeyGeometry): [number, number][] {
  const points: [number, number][] = [
    [k.x, k.y],
    [k.x + k.w, k.y],
    [k.x + k.w, k.y + k.h],
    [k.x, k.y + k.h],
  ];
  if (k.rotation === null) return points;
  const { angle, cx, cy } = k.rotation;
  const a = (angle * Math.PI) / 180;
  return points.map(([px, py]) => [
    cx + (px - cx) * Math.cos(a) - (py - cy) * Math.sin(a),
    cy + (px - cx) * Math.sin(a) + (py - cy) * Math.cos(a),
  ]);
}

/** The union of all key rectangles after rotation, in key units. */
export function extent(board: Board): { x0: number; y0: number; x1: number; y1: number } {
  const all = board.keys.flatMap(corners);
  return {
    x0: Math.min(...all.map((p) => p[0])),
    y0: Math.min(...all.map((p) => p[1])),
    x1: Math.max(...all.map((p) => p[0])),
    y1: Math.max(...all.map((p) => p[1])),
  };
}
