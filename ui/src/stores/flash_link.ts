// A flash link from outside (a `tarnell://flash` link) and the keyboards it may go to: the store
// `Links` (inside the flash store) keeps one until a keyboard for it is known.
import type { DeviceInfo, FlashLink } from "../bridge/records";
import type { DeviceMap } from "./connection";

/** The Dunmere QV's product ids of its STM32 variant. */
export const ST_PIDS = [0x2010, 0x2020, 0x2030];

/** What the keyboards page says about a link that found no keyboard, several, or a running flash. */
export type LinkNotice = "NoMatch" | "Choose" | "Busy";

/** The canonical text of a flash link, as the program reads it back. */
export const link_text = (link: FlashLink) =>
  `tarnell://flash?geometry=${link.geometry}&layout=${link.layout}&revision=${link.revision}`;

/** Whether a listed device is a keyboard the link's layout is made for. */
export function matches_geometry(device: DeviceInfo, geometry: FlashLink["geometry"]): boolean {
  if (device.model === null) return false;
  const st_boot = typeof device.kind === "object" && device.kind.Bootloader === "TindralStm32";
  switch (geometry) {
    case "dunmere-qv":
      return device.model === "DunmereQv" && !ST_PIDS.includes(device.pid) && !st_boot;
    case "dunmere-qv-st":
      return device.model === "DunmereQv" && (ST_PIDS.includes(device.pid) || st_boot);
    case "ketrin-qv":
      return device.model === "KetrinQv";
    case "skelmor":
      return device.model === "Skelmor";
    case "corvane":
      return device.model === "Corvane";
    case "wireless-corvane":
      return device.model === "WirelessCorvane";
    case "nimbrel":
      return false;
  }
}

/** The keyboards a flash link may go to: Bluetooth entries only for a wireless Corvane that is not merely paired. */
export function link_candidates(devices: DeviceMap, geometry: FlashLink["geometry"]): DeviceInfo[] {
  return Object.keys(devices)
    .sort()
    .map((id) => devices[id])
    .filter((d) => d.transport === "Usb" || (d.model === "WirelessCorvane" && d.presence !== "Paired"))
    .filter((d) => matches_geometry(d, geometry));
}

