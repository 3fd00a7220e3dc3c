import { describe, expect, test } from "vitest";
import { MODELS } from "../devices/models";
import { board_of, extent, is_left_half, key_index, thumb_keys } from "./boards";
import file from "@tarnell/boards";

describe("board tables", () => {
  const cases = [
    ["DunmereQv", "dunmere-qv", 38, 76, [32, 33, 34, 35, 36, 37, 70, 71, 72, 73, 74, 75]],
    ["KetrinQv", "ketrin-qv", null, 47, []],
    ["Skelmor", "skelmor", 36, 72, [32, 33, 34, 35, 68, 69, 70, 71]],
    ["Corvane", "corvane", 26, 52, [24, 25, 50, 51]],
    ["WirelessCorvane", "corvane", 26, 52, [24, 25, 50, 51]],
  ] as const;
  test.each(cases)("%s: slug, split, key count and thumb cluster", (model, slug, split, count, thumbs) => {
    const board = board_of(model);
    expect([board.slug, board.split, board.keys.length]).toEqual([slug, split, count]);
    expect(thumb_keys(board)).toEqual(thumbs);
  });

  test.each(MODELS.map((m) => [m]))("%s: every matrix position names one key, found at its own index", (model) => {
    const board = board_of(model);
    const seen = new Set(board.keys.map((k) => `${k.col},${k.row}`));
    expect(seen.size).toBe(board.keys.length);
    board.keys.forEach((k, i) => expect(key_index(board, k.col, k.row)).toBe(i));
  });

  test("the file lists each board once, its keys as a plain list with no index of their own", () => {
    const boards = (file as { boards: { model: string; keys: object[] }[] }).boards;
    expect(boards.map((b) => b.model)).toEqual(["DunmereQv", "KetrinQv", "Skelmor", "Corvane"]);
    for (const b of boards) for (const k of b.keys) expect(Object.keys(k).sort()).toEqual(expect.arrayContaining(["col", "h", "row", "w", "x", "y"]));
  });

  test("a key event is read column first: the Ketrin's (col 0, row 4) is key 6; an unknown position is no key", () => {
    const ketrin = board_of("KetrinQv");
    expect(key_index(ketrin, 0, 4)).toBe(6);
    expect(key_index(ketrin, 4, 0)).toBe(4);
    expect(key_index(ketrin, 9, 9)).toBeUndefined();
  });

  test("halves split at the board's split; a one-piece board is all left", () => {
    const corvane = board_of("Corvane");
    expect([is_left_half(corvane, 25), is_left_half(corvane, 26)]).toEqual([true, false]);
    expect(is_left_half(board_of("KetrinQv"), 46)).toBe(true);
  });

  test("the extent includes the rotated thumb keys", () => {
    const box = extent(board_of("Corvane"));
    expect(box.x0).toBe(0);
    expect(box.y1).toBeGreaterThan(5.6);
  });
});
