// Small program records as the program writes them.
import type { DeviceInfo, DeviceList, FlashSnapshot, LogEntry, LogLevel } from "../bridge/records";

export function device(id: string, overrides: Partial<DeviceInfo> = {}): DeviceInfo {
  return {
    id,
    model: "Corvane",
    kind: "Keyboard",
    friendly_name: "Corvane",
    vid: 0x3297,
    pid: 0x1977,
    serial: "LAYOUT1/abc",
    port: "1-2",
    transport: id.startsWith("ble:") ? "Ble" : "Usb",
    presence: "Connected",
    battery: {
      keyboard: null,
      left: null,
      right: null,
      charge_unstable: false,
      left_charging: null,
      right_charging: null,
    },
    bond: null,
    ...overrides,
  };
}

/** The program's answer to `list_devices`: the devices in the order of their ids compared as text. */
export function listing(...devices: DeviceInfo[]): DeviceList {
  return [...devices].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function entry(seq: number, level: LogLevel = "Info", overrides: Partial<LogEntry> = {}): LogEntry {
  return {
    seq,
    at_ms: 1_700_000_000_000 + seq * 1000,
    level,
    target: "tarnell::app",
    message: `entry ${seq}`,
    detail: null,
    device: null,
    ...overrides,
  };
}

export function flash_snapshot(revision: number, state: FlashSnapshot["state"] = "SelectingFirmware"): FlashSnapshot {
  return { state, firmware: null, revision };
}

/** The settings of a first start, with overrides. */
export { first_start_settings as settings } from "../../e2e/settings_fixture.mjs";
