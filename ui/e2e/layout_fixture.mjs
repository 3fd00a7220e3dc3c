// A small configurator layout and keycode list for the live pages' browser tests.
const step = (code, extra = {}) => ({ code, color: null, layer: null, macro: null, modifiers: null, description: null, ...extra });
const key = (tap, extra = {}) => ({ tap, hold: null, doubleTap: null, tapHold: null, customLabel: null, glowColor: null, icon: null, emoji: null, tappingTerm: null, ...extra });
const letters = "QWERTYUIOPASDFGHJKLZXCVBNM";

/** A layout of `count` keys on two layers: letters, then a layer of arrows with a glow colour. */
export function layout_of(count) {
  const base = Array.from({ length: count }, (_, i) => key(step(`KC_${letters[i % 26]}`)));
  base[0] = key(step("KC_A"), { hold: step("KC_LCTL") });
  base[1] = key(step("MO", { layer: 1 }));
  const upper = Array.from({ length: count }, (_, i) => key(step(i % 2 === 0 ? "KC_UP" : "KC_TRANSPARENT")));
  return {
    hashId: "LAYOUT",
    title: "Test layout",
    geometry: "corvane",
    privacy: false,
    tags: [],
    lastRevisionCompiled: true,
    isLatestRevision: true,
    revision: {
      hashId: "REV",
      title: null,
      createdAt: "2026-01-01",
      model: "v1",
      qmkVersion: null,
      qmkUptodate: null,
      hasDeletedLayers: false,
      md5: null,
      hexUrl: null,
      zipUrl: null,
      layers: [
        { hashId: "a", builtIn: null, position: 0, title: "Base", color: null, keys: base },
        { hashId: "b", builtIn: null, position: 1, title: "", color: "#1CAC78", keys: upper },
      ],
    },
  };
}

const data = (code, label, extra = {}) => ({ code, label, glyph: null, tag: null, description: null, key_category_id: 1, os: null, params: null, deleted: false, modifiable: false, tap: true, hold: true, doubleTap: false, tapHold: false, ...extra });

export const metadata = {
  keys: [
    ...letters.split("").map((l) => data(`KC_${l}`, l)),
    data("KC_LCTL", "Ctrl", { key_category_id: 2 }),
    data("MO", "Layer", { params: { layer: "forwardLayers", max_layers: null } }),
    data("KC_UP", "Up", { glyph: "arrow_up" }),
    data("KC_TRANSPARENT", ""),
  ],
  categories: [
    { id: 1, code: "basic", name: "Basic" },
    { id: 2, code: "modifier", name: "Modifiers" },
  ],
};
