// The maker's keyboards as the interface knows them: the USB vendor id, and for each model its
// display name, the configurator's board it is drawn with and the product ids it runs under.
import type { KeyboardModel } from "../bridge/records";

/** The maker's USB vendor id, which every keyboard running its firmware reports. */
export const VENDOR_ID = 0x3297;

/** The display name of each model. */
export const MODEL_NAMES: Record<KeyboardModel, string> = {
  DunmereQv: "Dunmere QV",
  KetrinQv: "Ketrin QV",
  Skelmor: "Skelmor",
  Corvane: "Corvane",
  WirelessCorvane: "Wireless Corvane",
};

/** Every model, in the program's order. */
export const MODELS = Object.keys(MODEL_NAMES) as readonly KeyboardModel[];

/** The configurator's board table each model is drawn with; the wireless model shares the cabled model's. */
export const GEOMETRY_SLUGS: Record<KeyboardModel, string> = {
  DunmereQv: "dunmere-qv",
  KetrinQv: "ketrin-qv",
  Skelmor: "skelmor",
  Corvane: "corvane",
  WirelessCorvane: "corvane",
};

/** The USB product ids of each model's keyboards running their firmware (bootloaders are not listed). */
export const PRODUCT_IDS: Record<KeyboardModel, readonly number[]> = {
  DunmereQv: [0x1307, 0x2010, 0x2020, 0x2030, 0x4974, 0x4975, 0x4976],
  KetrinQv: [0x6060, 0xc6ce, 0xc6cf],
  Skelmor: [0x1969, 0x1972],
  Corvane: [0x1977],
  WirelessCorvane: [0x1978],
};

/** The model of a device running the keyboard firmware, by USB product id. */
export function identify_usb_board(pid: number): KeyboardModel | null {
  return MODELS.find((model) => PRODUCT_IDS[model].includes(pid)) ?? null;
}
