import { describe, expect, test } from "vitest";
import type { ConnectionEvent } from "../bridge/records";
import { device } from "../test_support/fixtures";
import { apply_connection_event, apply_device_event, type ConnectionRecord, DISCONNECTED } from "./connection";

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
