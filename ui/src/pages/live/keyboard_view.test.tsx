import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, describe, expect, test } from "vitest";
import type { KeyboardModel } from "../../bridge/records";
import { board_of } from "../../geometry/boards";
import { heat_fill, type LayoutLayer, layer_faces, type Metadata, step_legend } from "./key_legends";
import { columns_of, KeyboardView } from "./keyboard_view";
import { char_width, tap_layout, text_width } from "./legend_size";
import { color_name, GLYPHS, glyph_char } from "../../pellum/pellum_glyphs";

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

function draw(model: KeyboardModel) {
  const root = document.createElement("div");
  document.body.append(root);
  const [held, set_held] = createSignal<ReadonlySet<number>>(new Set());
  const count = board_of(model).keys.length;
  const faces = () =>
    Array.from({ length: count }, (_, i) => ({ tap: { kind: "text" as const, text: `K${i}` }, hold: null, picture: null, category: null, transparent: false, name: `K${i}` }));
  dispose = render(() => <KeyboardView model={model} faces={faces} held={held} />, root);
  return { root, set_held };
}

describe("drawing", () => {
  test.each([
    ["DunmereQv", 76],
    ["KetrinQv", 47],
    ["Skelmor", 72],
    ["Corvane", 52],
    ["WirelessCorvane", 52],
  ] as const)("%s draws %i keys", (model, count) => {
    const { root } = draw(model);
    expect(root.querySelectorAll("g.key").length).toBe(count);
    expect(root.querySelectorAll(".key-cap").length).toBe(count);
  });

  test("a press lights its key and changes nothing else; the release puts it back", async () => {
    const { root, set_held } = draw("DunmereQv");
    const changed: Node[] = [];
    const observer = new MutationObserver((records) => changed.push(...records.map((r) => r.target)));
    observer.observe(root, { subtree: true, attributes: true, childList: true, characterData: true });
    set_held(new Set([33]));
    await Promise.resolve();
    const records = observer.takeRecords();
    changed.push(...records.map((r) => r.target));
    expect(changed).toHaveLength(1);
    expect((changed[0] as Element).getAttribute("data-index")).toBe("33");
    expect((changed[0] as Element).getAttribute("class")).toBe("key is-pressed");
    expect((changed[0] as Element).getAttribute("transform")).toBe("rotate(20 600 500)");
    set_held(new Set<number>());
    expect(root.querySelectorAll(".is-pressed").length).toBe(0);
    observer.disconnect();
  });

  test("the view box is the keys' extent plus 24; columns group keys by their rounded left edge", () => {
    const { root } = draw("KetrinQv");
    expect(root.querySelector("svg")?.getAttribute("viewBox")).toBe("0 0 1224 424");
    expect(columns_of([{ x: 0.5 }, { x: 0.504 }, { x: 1 }] as never)).toEqual([[0, 1], [2]]);
  });
});

describe("tables", () => {
  test("glyph table: 80 names from U+E900 to U+E94F, the mouse pairs out of code order", () => {
    const codes = Object.values(GLYPHS).sort((a, b) => a - b);
    expect([codes.length, codes[0], codes[79]]).toEqual([80, 0xe900, 0xe94f]);
    expect(new Set(codes).size).toBe(80);
    expect([glyph_char("mouse_left_click"), glyph_char("mouse_left"), glyph_char("mouse_right_click"), glyph_char("mouse_right")]).toEqual([
      "\ue928", "\ue929", "\ue92b", "\ue92c",
    ]);
    expect([glyph_char("Mouse_left"), glyph_char("toString")]).toEqual([undefined, undefined]);
  });

  test.each([
    ["#EE204D", "RED"],
    ["ee204d", "RED"],
    ["  #ffffff ", "WHITE"],
    ["#000000", "BLACK"],
    ["#1CAC78", "GREEN"],
    ["#fe4edb", "PURPLE PIZZAZZ"],
    ["rgb(1,2,3)", "RGB(1,2,3)"],
    ["#12345", "#12345"],
  ])("colour %s is named %s", (text, name) => expect(color_name(text)).toBe(name));

  test.each([
    [0.1, "color-mix(in oklab, var(--heat-1) 40.0%, var(--heat-0))"],
    [0.6, "color-mix(in oklab, var(--heat-3) 40.0%, var(--heat-2))"],
    [1, "color-mix(in oklab, var(--heat-4) 100.0%, var(--heat-3))"],
  ])("heat fill at %f", (intensity, text) => expect(heat_fill(intensity)).toBe(text));

  test("legend widths and sizes", () => {
    expect([char_width("i"), char_width("f"), char_width("W"), char_width("m"), char_width("A"), char_width("a"), char_width("한")]).toEqual([
      0.3, 0.37, 0.92, 0.83, 0.62, 0.53, 1.1,
    ]);
    expect(text_width("")).toBe(0.1);
    // "Print Screen" is larger on two lines than squeezed onto one.
    const layout = tap_layout("Print Screen", 82, 82);
    expect(layout.lines).toEqual(["Print", "Screen"]);
    expect(tap_layout("A", 82, 82)).toEqual({ lines: ["A"], size: 26 });
  });
});

describe("key legends and categories", () => {
  const keys: Record<string, { code: string; label: string; key_category_id?: number; params?: { layer: string }; glyph?: string }> = {
    KC_A: { code: "KC_A", label: "A" },
    KC_LCTL: { code: "KC_LCTL", label: "Ctrl", key_category_id: 2 },
    KC_UP: { code: "KC_UP", label: "Up", glyph: "arrow_up" },
    MO: { code: "MO", label: "MO", params: { layer: "forwardLayers" } },
    OSL: { code: "OSL", label: "OSL", params: { layer: "forwardLayers" } },
    KC_TRANSPARENT: { code: "KC_TRANSPARENT", label: "" },
    RGB: { code: "RGB", label: "Glow", key_category_id: 3 },
  };
  const meta: Metadata = { key: (c) => keys[c], category: (id) => ({ 2: "modifier", 3: "shine" })[id] };
  const s = (code: string, extra = {}) => ({ code, ...extra });

  test("a step's legend: label, layer, modifiers, glyph and macro", () => {
    expect(step_legend(s("KC_A", { modifiers: { leftCtrl: true } }), meta, null)).toEqual({ kind: "text", text: "Ctrl+A" });
    expect(step_legend(s("KC_A", { modifiers: { rightShift: true, leftGui: true, leftCtrl: true } }), meta, null)).toEqual({ kind: "text", text: "C+S+G+A" });
    expect(step_legend(s("MO", { layer: 2 }), meta, null)).toEqual({ kind: "text", text: "MO 2" });
    expect(step_legend(s("KC_UP"), meta, null)).toEqual({ kind: "glyph", glyph: "\ue906", companion: null });
    expect(step_legend(s("NOPE", { macro: { keys: [] } }), meta, null)).toEqual({ kind: "text", text: "Macro" });
    expect(step_legend(s("NOPE"), meta, null)).toBeNull();
  });

  const layers: LayoutLayer[] = [
    {
      keys: [
        { tap: s("MO", { layer: 2 }) },
        { tap: s("KC_A"), hold: s("KC_LCTL") },
        { tap: s("KC_LCTL") },
        { tap: s("KC_A", { macro: { keys: [] } }) },
        { tap: s("RGB") },
        { tap: s("KC_A"), customLabel: "Hi" },
        { tap: s("OSL", { layer: 2 }) },
        { tap: s("KC_A") },
      ],
    },
    { keys: [] },
    {
      keys: [
        { tap: s("KC_A") },
        { tap: s("KC_A") },
        { tap: s("KC_A") },
        { tap: s("KC_A") },
        { tap: s("KC_A") },
        { tap: s("KC_A") },
        { tap: s("KC_A") },
        { tap: s("KC_TRANSPARENT"), hold: s("KC_TRANSPARENT") },
      ],
    },
  ];
  test("categories on layer 0, and a holding key and a transparent key on layer 2", () => {
    const base = layer_faces(layers, 0, 8, meta, null, true);
    expect(base.map((f) => f.category)).toEqual([null, "magic", "modifier", "macro", "shine", "custom", null, null]);
    const upper = layer_faces(layers, 2, 8, meta, null, true);
    expect([upper[0].category, upper[0].tap]).toEqual(["disabled", { kind: "text", text: "MO 2" }]);
    expect(upper[6].category).toBeNull();
    expect([upper[7].transparent, upper[7].tap, upper[7].name]).toEqual([true, { kind: "text", text: "A" }, "A"]);
    const plain = layer_faces(layers, 2, 9, meta, null, false);
    expect([plain[0].category, plain[0].tap, plain[8].name]).toEqual([null, { kind: "text", text: "MO 2" }, "Key 9"]);
    const plain_base = layer_faces(layers, 0, 8, meta, null, false);
    expect([plain_base[1].category, plain_base[1].hold]).toEqual([null, { kind: "text", text: "Ctrl" }]);
  });
});
