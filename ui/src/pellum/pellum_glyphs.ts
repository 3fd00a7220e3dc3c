// The icon font's glyph names, the modifier legends and the names of layer colours.

/** Glyph name to code point of the "pellum" icon font; a glyph is found by its exact name. */
export const GLYPHS: Readonly<Record<string, number>> = {
  "animation_speed_minus": 0xE900,
  "animation_speed_plus": 0xE901,
  "application": 0xE902,
  "arrow_down": 0xE903,
  "arrow_left": 0xE904,
  "arrow_right": 0xE905,
  "arrow_up": 0xE906,
  "back": 0xE907,
  "backspace": 0xE908,
  "brightness_minus": 0xE909,
  "brightness_plus": 0xE90A,
  "caret_down": 0xE90B,
  "caret_left": 0xE90C,
  "caret_right": 0xE90D,
  "caret_up": 0xE90E,
  "close": 0xE90F,
  "code-fork": 0xE910,
  "combos": 0xE911,
  "command_left": 0xE912,
  "command_right": 0xE913,
  "dictation": 0xE914,
  "do_not_disturb": 0xE915,
  "emoji": 0xE916,
  "enlarge": 0xE917,
  "enter": 0xE918,
  "facebook": 0xE919,
  "forward": 0xE91A,
  "github": 0xE91B,
  "google": 0xE91C,
  "hue_minus": 0xE91D,
  "hue_plus": 0xE91E,
  "layer_color": 0xE91F,
  "layer_hold": 0xE920,
  "layer_tap": 0xE921,
  "linux_left": 0xE922,
  "linux_right": 0xE923,
  "lock": 0xE924,
  "lower": 0xE925,
  "mission_control": 0xE926,
  "mouse_down": 0xE927,
  "mouse_left_click": 0xE928,
  "mouse_left": 0xE929,
  "mouse_middle_button": 0xE92A,
  "mouse_right_click": 0xE92B,
  "mouse_right": 0xE92C,
  "mouse_up": 0xE92D,
  "mute": 0xE92E,
  "none": 0xE92F,
  "option_left": 0xE930,
  "option_right": 0xE931,
  "pellum": 0xE932,
  "pause": 0xE933,
  "pencil": 0xE934,
  "per_layer_color": 0xE935,
  "picker": 0xE936,
  "play": 0xE937,
  "qmk": 0xE938,
  "raise": 0xE939,
  "redo": 0xE93A,
  "saturation_minus": 0xE93B,
  "saturation_plus": 0xE93C,
  "search": 0xE93D,
  "settings": 0xE93E,
  "shift_left": 0xE93F,
  "shift_right": 0xE940,
  "shrink": 0xE941,
  "space": 0xE942,
  "spotlight": 0xE943,
  "stop": 0xE944,
  "swap": 0xE945,
  "switch_animation": 0xE946,
  "toggle_layer_colors": 0xE947,
  "toggle_lighting": 0xE948,
  "trash-o": 0xE949,
  "twitter": 0xE94A,
  "undo": 0xE94B,
  "volume_minus": 0xE94C,
  "volume_plus": 0xE94D,
  "windows_left": 0xE94E,
  "windows_right": 0xE94F,
};

/** The character that draws a glyph name in the icon font, if the font has it. */
export function glyph_char(name: string): string | undefined {
  const code = Object.prototype.hasOwnProperty.call(GLYPHS, name) ? GLYPHS[name] : undefined;
  return code === undefined ? undefined : String.fromCodePoint(code);
}

/** Modifier legends in their order: a single one as a word, several as letters. */
export const MODIFIER_WORDS = ["Ctrl", "Shift", "Alt", "Cmd"] as const;
export const MODIFIER_LETTERS = ["C", "S", "A", "G"] as const;
export const MACRO_LEGEND = "Macro";

/** The named colours of the layer-glow label, in table order. */
export const COLOR_NAMES: readonly (readonly [string, number])[] = [
  ["RED", 0xEE204D],
  ["SCARLET", 0xFC2847],
  ["BRICK RED", 0xCB4154],
  ["SUNSET ORANGE", 0xFD5E53],
  ["BITTERSWEET", 0xFD7C6E],
  ["MAHOGANY", 0xCD4A4C],
  ["RAZZMATAZZ", 0xE3256B],
  ["WILD STRAWBERRY", 0xFF43A4],
  ["CERISE", 0xDD4492],
  ["MAGENTA", 0xF664AF],
  ["HOT MAGENTA", 0xFF1DCE],
  ["PURPLE PIZZAZZ", 0xFE4EDA],
  ["PINK FLAMINGO", 0xFC74FD],
  ["CARNATION PINK", 0xFFAACC],
  ["PIGGY PINK", 0xFDDDE6],
  ["LAVENDER", 0xFCB4D5],
  ["ORCHID", 0xE29CD2],
  ["WISTERIA", 0xCDA4DE],
  ["MULBERRY", 0xC54B8C],
  ["PLUM", 0x8E4585],
  ["ROYAL PURPLE", 0x7851A9],
  ["PURPLE HEART", 0x7442C8],
  ["VIOLET", 0x926EAE],
  ["BLUE VIOLET", 0x7366BD],
  ["INDIGO", 0x5D76CB],
  ["PERIWINKLE", 0xC5D0E6],
  ["BLUE BELL", 0xADADD6],
  ["DENIM", 0x2B6CC4],
  ["BLUE", 0x1F75FE],
  ["NAVY BLUE", 0x1974D2],
  ["MIDNIGHT BLUE", 0x1A4876],
  ["CORNFLOWER", 0x9ACEEB],
  ["CERULEAN", 0x1DACD6],
  ["PACIFIC BLUE", 0x1CA9C9],
  ["SKY BLUE", 0x80DAEB],
  ["TURQUOISE BLUE", 0x77DDE7],
  ["ROBIN EGG BLUE", 0x1FCECB],
  ["TEAL BLUE", 0x18A7B5],
  ["AQUAMARINE", 0x78DBE2],
  ["CARIBBEAN GREEN", 0x1CD3A2],
  ["JUNGLE GREEN", 0x3BB08F],
  ["SHAMROCK", 0x45CEA2],
  ["SEA GREEN", 0x9FE2BF],
  ["GREEN", 0x1CAC78],
  ["FOREST GREEN", 0x6DAE81],
  ["ASPARAGUS", 0x87A96B],
  ["OLIVE GREEN", 0xBAB86C],
  ["ELECTRIC LIME", 0x1DF914],
  ["SCREAMIN GREEN", 0x76FF7A],
  ["INCHWORM", 0xB2EC5D],
  ["YELLOW GREEN", 0xC5E384],
  ["LASER LEMON", 0xFDFC74],
  ["YELLOW", 0xFCE883],
  ["DANDELION", 0xFDDB6D],
  ["GOLDENROD", 0xFCD975],
  ["SUNGLOW", 0xFFCF48],
  ["NEON CARROT", 0xFFA343],
  ["MANGO TANGO", 0xFF8243],
  ["ORANGE", 0xFF7538],
  ["BURNT ORANGE", 0xFF7F49],
  ["ATOMIC TANGERINE", 0xFFA474],
  ["MELON", 0xFDBCB4],
  ["APRICOT", 0xFDD9B5],
  ["PEACH", 0xFFCBA4],
  ["SALMON", 0xFF9BAA],
  ["TAN", 0xFAA76C],
  ["COPPER", 0xDD9475],
  ["TUMBLEWEED", 0xDEAA88],
  ["GOLD", 0xE7C697],
  ["CHESTNUT", 0xBC5D58],
  ["BROWN", 0xB4674D],
  ["SEPIA", 0xA5694F],
  ["BEAVER", 0x9F8170],
  ["MANATEE", 0x979AAA],
  ["SILVER", 0xCDC5C2],
  ["TIMBERWOLF", 0xDBD7D2],
  ["WHITE", 0xFFFFFF],
  ["GRAY", 0x95918C],
  ["OUTER SPACE", 0x414A4C],
  ["SHADOW", 0x8A795D],
  ["BLACK", 0x232323],
];

/**
 * The name of a layer colour: six hexadecimal digits (with or without "#") are named by the
 * nearest table entry under the weighted distance, computed in 32-bit floats with the earlier
 * entry winning ties; any other text is shown as it is, in upper case.
 */
export function color_name(text: string): string {
  const trimmed = text.trim();
  const match = /^#?([0-9a-fA-F]{6})$/.exec(trimmed);
  if (match === null) return trimmed.toUpperCase();
  const value = parseInt(match[1], 16);
  const [r, g, b] = [value >> 16, (value >> 8) & 0xff, value & 0xff];
  const f = Math.fround;
  let best = "";
  let best_distance = Infinity;
  for (const [name, rgb] of COLOR_NAMES) {
    const dr = f(r - (rgb >> 16));
    const dg = f(g - ((rgb >> 8) & 0xff));
    const db = f(b - (rgb & 0xff));
    const distance = f(f(f(f(0.3) * f(dr * dr)) + f(f(0.59) * f(dg * dg))) + f(f(0.11) * f(db * db)));
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}
