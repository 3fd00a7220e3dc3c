import { afterEach, describe, expect, test, vi } from "vitest";
import { createRoot } from "solid-js";
import type { ConnectionEvent, DeviceInfo, PinKey } from "../bridge/records";
import { install_fake_shell, remove_fake_shell } from "../test_support/fake_shell";
import { device, listing } from "../test_support/fixtures";
import {
  apply_connection_event,
  apply_device_event,
  type ConnectionRecord,
  createConnectionStore,
  DISCONNECTED,
  matches_pin,
  pin_key_of,
} from "./connection";

const usb = device("usb:1");
const ready: ConnectionRecord = {
  ...DISCONNECTED,
  status: "Ready",
  device: usb,
  handshake: { layout_id: "L", revision_id: "R", protocol_version: null },
  layer: 2,
  trrs: true,
};

describe("applying a live-session event", () => {
  const closed = { status: "Disconnected", device: null, handshake: null, layer: null, trrs: null, error: null } as const;
  const cases: [string, ConnectionRecord, ConnectionEvent, Partial<ConnectionRecord>][] = [
    ["Opened starts afresh", { ...ready, error: "PairingFailed" }, { Opened: usb }, { status: "Connecting", device: usb, error: null, handshake: null, layer: null, trrs: null }],
    ["Handshake makes it ready", { ...DISCONNECTED, status: "Connecting", device: usb }, { Handshake: { layout_id: "A", revision_id: "B", protocol_version: 4 } }, { status: "Ready", handshake: { layout_id: "A", revision_id: "B", protocol_version: 4 } }],
    ["ProtocolVersion without a handshake changes nothing", DISCONNECTED, { ProtocolVersion: 6 }, {}],
    ["Closed by the user clears the error", ready, { Closed: { reason: "Requested" } }, closed],
    ["a lost device reads as not found", ready, { Closed: { reason: "DeviceLost" } }, { ...closed, error: "DeviceNotFound" }],
    ["a failure keeps its error", ready, { Closed: { reason: { Failed: { Transport: "pipe" } } } }, { ...closed, error: { Transport: "pipe" } }],
    ["Telemetry without a device changes nothing", DISCONNECTED, { Telemetry: { battery: usb.battery, trrs: true } }, {}],
    ["RadioInfo changes nothing", ready, { RadioInfo: { left: null, right: null } }, {}],
  ];
  test.each(cases)("%s", (_name, before, event, changed) => {
    expect(apply_connection_event(before, event)).toEqual({ ...before, ...changed });
  });

  test("keys are held in order and presses counted", () => {
    let record = ready;
    for (const event of [{ Key: { index: 9, pressed: true } }, { Key: { index: 3, pressed: true } }, { Key: { index: 9, pressed: false } }])
      record = apply_connection_event(record, event);
    expect([record.held, record.presses]).toEqual([[3], 2]);
  });
});

test("device events insert, replace and remove by id", () => {
  let list = apply_device_event({}, { Connected: usb });
  list = apply_device_event(list, { Connected: { ...usb, presence: "Nearby" } });
  expect(Object.values(list).map((d) => d.presence)).toEqual(["Nearby"]);
  expect(apply_device_event(list, { Disconnected: "usb:1" })).toEqual({});
});

describe("pin keys, as the program takes them", () => {
  const usb_entry = (serial: string | null, pid = 0x1978) => device("usb:0", { pid, serial });
  const ble_entry = (model: DeviceInfo["model"], bond: string | null) => device("ble:0", { model, bond, presence: "Nearby" });
  const bootloader = device("usb:0", { pid: 0x1978, serial: "abc", kind: { Bootloader: "Halfkay" } });
  const key = (pid: number, layout_id: string, bond: string | null): PinKey => ({ pid, layout_id, bond });

  test.each<[string, DeviceInfo, PinKey | null]>([
    ["serial with a revision", usb_entry("abc/def"), key(0x1978, "abc", null)],
    ["serial alone", usb_entry("abc", 0x1977), key(0x1977, "abc", null)],
    ["serial starting with a slash", usb_entry("/x"), null],
    ["empty serial", usb_entry(""), null],
    ["no serial", usb_entry(null), null],
    ["the USB rule looks at neither model nor kind", bootloader, key(0x1978, "abc", null)],
    ["wireless Corvane with a bond", ble_entry("WirelessCorvane", "b0"), key(0, "", "b0")],
    ["wireless Corvane without a bond", ble_entry("WirelessCorvane", null), null],
    ["another model over Bluetooth", ble_entry("Corvane", "b0"), null],
    ["no model over Bluetooth", ble_entry(null, "b0"), null],
  ])("key of %s", (_name, entry, want) => {
    expect(pin_key_of(entry)).toEqual(want);
  });

  test.each<[string, DeviceInfo, PinKey | null, boolean]>([
    ["same layout and product", usb_entry("abc/r1"), key(0x1978, "abc", null), true],
    ["same layout, other product", usb_entry("abc/r1", 0x1977), key(0x1978, "abc", null), false],
    ["other layout", usb_entry("abd/r1"), key(0x1978, "abc", null), false],
    ["an empty pin never matches an empty layout", usb_entry("/r1"), key(0x1978, "", null), false],
    ["same bond", ble_entry("WirelessCorvane", "b0"), key(0x1978, "abc", "b0"), true],
    ["other bond", ble_entry("WirelessCorvane", "b1"), key(0x1978, "abc", "b0"), false],
    ["a pin without a bond", ble_entry("WirelessCorvane", "b0"), key(0, "", null), false],
    ["a bond pin and a USB keyboard", usb_entry("abc/r1"), key(0, "", "b0"), false],
    ["the cable side of a keyboard pinned over both", usb_entry("abc/r1"), key(0x1978, "abc", "b0"), true],
    ["no pin", usb_entry("abc/r1"), null, false],
  ])("%s", (_name, entry, pinned, want) => {
    expect(matches_pin(entry, pinned)).toBe(want);
  });
});

describe("the first device listing", () => {
  afterEach(() => {
    remove_fake_shell();
    vi.restoreAllMocks();
  });

  const [ble, usb10, usb2] = listing(device("usb:2"), device("usb:10"), device("ble:0", { model: "WirelessCorvane", bond: "ab" }));
  test.each([
    ["the program's list in id order fills the device list by id", [ble, usb10, usb2], "answered", { "ble:0": ble, "usb:10": usb10, "usb:2": usb2 }],
    ["an empty list answers with no device", [], "answered", {}],
    ["a map keyed by id is not the program's answer", { "usb:1": usb }, "failed", {}],
  ])("%s", async (_name, answer, scan, devices) => {
    const console_error = vi.spyOn(console, "error").mockImplementation(() => {});
    install_fake_shell({ list_devices: { value: answer } });
    await createRoot(async (dispose) => {
      const store = createConnectionStore();
      await store.load_devices();
      expect([store.scan(), store.devices()]).toEqual([scan, devices]);
      expect(console_error).toHaveBeenCalledTimes(scan === "failed" ? 1 : 0);
      dispose();
    });
  });

  test("events that reach the page while the listing is on its way are not lost under it", async () => {
    // The listing was read before the keyboard arrived, and the keyboard's event overtakes it.
    const shell = install_fake_shell();
    let answer: (list: unknown) => void = () => {};
    const invoke = shell.invoke;
    shell.invoke = (cmd, ...rest) => (cmd === "list_devices" ? new Promise((resolve) => (answer = resolve)) : invoke(cmd, ...rest));
    await createRoot(async (dispose) => {
      const store = createConnectionStore();
      await store.subscribe_devices();
      const loading = store.load_devices();
      shell.emit("device-event", { Connected: usb10 });
      shell.emit("device-event", { Disconnected: "usb:2" });
      answer([usb2]);
      await loading;
      expect(store.devices()).toEqual({ "usb:10": usb10 });
      shell.emit("device-event", { Connected: usb2 });
      expect(Object.keys(store.devices()).sort()).toEqual(["usb:10", "usb:2"]);
      dispose();
    });
  });
});
