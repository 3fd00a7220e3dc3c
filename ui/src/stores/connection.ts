// What the interface knows about keyboards: the device list, the pinned keyboard and the one live
// connection, fed by the program's commands and events (or, in a browser, by WebHID).
import { type Accessor, createMemo, createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { ConnectionEvent, ConnectionSnapshot, DeviceEvent, DeviceInfo, DeviceList, PinKey } from "../bridge/records";
import { defineContext } from "./context";

/** The interface's copy of the program's connection record, plus what it counts itself. */
export interface ConnectionRecord extends ConnectionSnapshot {
  held: number[];
  presses: number;
}

export const DISCONNECTED: ConnectionRecord = {
  status: "Disconnected",
  device: null,
  handshake: null,
  layer: null,
  error: null,
  trrs: null,
  held: [],
  presses: 0,
};

/** Replaces the program's part of the record and keeps the interface's own counters. */
export function from_snapshot(current: ConnectionRecord, snapshot: ConnectionSnapshot): ConnectionRecord {
  return { ...snapshot, held: current.held, presses: current.presses };
}

/** Applies one live-session event to the connection record; shared with the browser transport. */
export function apply_connection_event(record: ConnectionRecord, event: ConnectionEvent): ConnectionRecord {
  if (typeof event === "string") {
    return event === "PairingFailed" ? { ...record, error: "PairingFailed" } : record;
  }
  if ("Opened" in event) {
    return { ...record, device: event.Opened, status: "Connecting", error: null, handshake: null, layer: null, trrs: null };
  }
  if ("Moved" in event) return { ...record, device: event.Moved };
  if ("Handshake" in event) return { ...record, handshake: event.Handshake, status: "Ready" };
  if ("ProtocolVersion" in event) {
    if (record.handshake === null) return record;
    return { ...record, handshake: { ...record.handshake, protocol_version: event.ProtocolVersion } };
  }
  if ("LayerChanged" in event) return { ...record, layer: event.LayerChanged };
  if ("Telemetry" in event) {
    if (record.device === null) return record;
    return { ...record, device: { ...record.device, battery: event.Telemetry.battery }, trrs: event.Telemetry.trrs };
  }
  if ("Closed" in event) {
    const reason = event.Closed.reason;
    const error = reason === "Requested" ? null : reason === "DeviceLost" ? "DeviceNotFound" : reason.Failed;
    return { ...record, status: "Disconnected", device: null, handshake: null, layer: null, trrs: null, error };
  }
  if ("Key" in event) {
    const { index, pressed } = event.Key;
    if (pressed) {
      const held = record.held.includes(index) ? record.held : [...record.held, index].sort((a, b) => a - b);
      return { ...record, held, presses: (record.presses + 1) >>> 0 };
    }
    return { ...record, held: record.held.filter((k) => k !== index) };
  }
  return record;
}

export function apply_device_event(list: DeviceList, event: DeviceEvent): DeviceList {
  const next = { ...list };
  if ("Connected" in event) next[event.Connected.id] = event.Connected;
  else delete next[event.Disconnected];
  return next;
}

export type ScanState = "running" | "answered" | "failed";

export function createConnectionStore() {
  const [devices, set_devices] = createSignal<DeviceList>({});
  const [pinned, set_pinned] = createSignal<PinKey | null>(null);
  const [pin_loaded, set_pin_loaded] = createSignal(false);
  const [connection, set_connection] = createSignal<ConnectionRecord>(DISCONNECTED);
  // Browser mode has nothing to load: the WebHID transport fills the record as it goes.
  const [loaded, set_loaded] = createSignal(!bridge.is_desktop());
  const [scan, set_scan] = createSignal<ScanState>("running");

  const live = createMemo(() => connection().status === "Ready");

  const refresh = async () => {
    const snapshot = await bridge.get_connection();
    if (snapshot !== undefined) set_connection((c) => from_snapshot(c, snapshot));
    set_loaded(true);
  };

  return {
    devices,
    pinned,
    pin_loaded,
    connection,
    live,
    loaded,
    scan,
    find_device: (id: string): DeviceInfo | undefined => devices()[id],
    subscribe_devices() {
      return bridge.listen_event("device-event", (event) => set_devices((list) => apply_device_event(list, event)));
    },
    async load_devices() {
      const list = await bridge.list_devices();
      if (list === undefined) {
        if (bridge.is_desktop()) set_scan("failed");
        return;
      }
      set_devices(list);
      set_scan("answered");
    },
    async subscribe_connection() {
      await bridge.listen_event("connection-event", (event) => {
        set_connection((record) => apply_connection_event(record, event));
        if (typeof event === "object" && ("LayerChanged" in event || "Key" in event)) return;
        void refresh();
      });
      await bridge.listen_event("pinned", (key) => set_pinned(key));
    },
    load_connection: refresh,
    async load_pinned() {
      const settings = await bridge.get_settings();
      if (settings === undefined) return;
      set_pinned(settings.pinned);
      set_pin_loaded(true);
    },
    async disconnect() {
      const snapshot = await bridge.disconnect_device();
      if (snapshot !== undefined) set_connection((c) => from_snapshot(c, snapshot));
    },
    /** For the browser transport and tests: the record as a whole. */
    set_connection,
    set_loaded,
  };
}

export type ConnectionStore = ReturnType<typeof createConnectionStore>;
export const [ConnectionContext, useConnection] = defineContext<ConnectionStore>("Connection");

/** The two derived booleans that pages acting on the live keyboard read. */
export interface SessionValue {
  live: Accessor<boolean>;
  loaded: Accessor<boolean>;
}
export const [SessionContext, useSession] = defineContext<SessionValue>("Session");
export const [PinLoadedContext, usePinLoaded] = defineContext<Accessor<boolean>>("PinLoaded");
export const [ScanContext, useScan] = defineContext<Accessor<ScanState>>("Scan");
