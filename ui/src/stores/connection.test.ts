import { afterEach, describe, expect, test, vi } from "vitest";
import { createRoot } from "solid-js";
import type { ConnectionEvent } from "../bridge/records";
import { install_fake_shell, remove_fake_shell } from "../test_support/fake_shell";
import { device, listing } from "../test_support/fixtures";
import {
  apply_connection_event,
  apply_device_event,
  type ConnectionRecord,
  createConnectionStore,
  DISCONNECTED,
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
