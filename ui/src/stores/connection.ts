// What the interface knows about keyboards: the device list, the pinned keyboard and the one live
// connection, fed by the program's commands and events (or, in a browser, by WebHID).
import { type Accessor, createMemo, createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type {
  CloseReason,
  ConnectionError,
  ConnectionEvent,
  ConnectionSnapshot,
  DeviceEvent,
  DeviceInfo,
  DeviceList,
  PinKey,
} from "../bridge/records";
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

/** The program's display text of a connection error. */
export function connection_error_text(error: ConnectionError): string {
  if (typeof error === "object") return "AccessDenied" in error ? error.AccessDenied : error.Transport;
  switch (error) {
    case "DeviceNotFound":
      return "The keyboard is no longer connected.";
    case "Unsupported":
      return "This device does not support Kelvra. Flash keyboards in reset mode first.";
    case "Wireless":
      return "This keyboard has no live connection.";
    case "WirelessFirmware":
      return "The keyboard's firmware has no live connection.";
    case "KelvraUnavailable":
      return "The keyboard did not answer. Enable Kelvra in Pellum, then flash the layout again.";
    case "PairingFailed":
      return "The keyboard rejected the pairing handshake.";
  }
}

/**
 * The device's own pin key, as the program derives it: a wireless Corvane over Bluetooth by its
 * bond, a USB device by its product id and the part of its serial before the first "/". A device
 * with neither (no bond, no serial, an empty layout id) cannot be pinned.
 */
export function pin_key_of(device: DeviceInfo): PinKey | null {
  if (device.transport === "Ble") {
    if (device.model !== "WirelessCorvane" || device.bond === null) return null;
    return { pid: 0, layout_id: "", bond: device.bond };
  }
  const layout_id = (device.serial ?? "").split("/")[0];
  return layout_id === "" ? null : { pid: device.pid, layout_id, bond: null };
}

/**
 * Whether the program takes the device for the pinned keyboard: by a non-empty layout id with its
 * product id, or by bond. A key pinned over both transports matches the keyboard on either.
 */
export function matches_pin(device: DeviceInfo, key: PinKey | null): boolean {
  const own = pin_key_of(device);
  if (key === null || own === null) return false;
  if (own.layout_id !== "" && own.layout_id === key.layout_id && own.pid === key.pid) return true;
  return own.bond !== null && own.bond === key.bond;
}

/** The device list as the pages read it: every known device under its id. */
export type DeviceMap = Record<string, DeviceInfo>;

/** The program's listing, in id order, as the map the device events then keep up to date. */
export function device_map(list: DeviceList): DeviceMap {
  return Object.fromEntries(list.map((device) => [device.id, device]));
}

export function apply_device_event(devices: DeviceMap, event: DeviceEvent): DeviceMap {
  const next = { ...devices };
  if ("Connected" in event) next[event.Connected.id] = event.Connected;
  else delete next[event.Disconnected];
  return next;
}

export type ScanState = "running" | "answered" | "failed";

export function createConnectionStore() {
  const [devices, set_devices] = createSignal<DeviceMap>({});
  const [pinned, set_pinned] = createSignal<PinKey | null>(null);
  const [pin_loaded, set_pin_loaded] = createSignal(false);
  const [connection, set_connection] = createSignal<ConnectionRecord>(DISCONNECTED);
  // Browser mode has nothing to load: the WebHID transport fills the record as it goes.
  const [loaded, set_loaded] = createSignal(!bridge.is_desktop());
  const [scan, set_scan] = createSignal<ScanState>("running");

  const live = createMemo(() => connection().status === "Ready");
  // Why the last session ended: a close on request is a switch unless the user pressed Disconnect.
  const [last_close, set_last_close] = createSignal<CloseReason | null>(null);
  // Connect requests running, by device id, and the error text of each keyboard's last failed one.
  const [connecting, set_connecting] = createSignal<ReadonlySet<string>>(new Set());
  const [failures, set_failures] = createSignal<Readonly<Record<string, string>>>({});
  /** Counted presses go to the heatmap; the heatmap store sets this once it exists. */
  let on_press: (index: number) => void = () => {};
  /** Device events that arrived while the listing was on its way. */
  let arrived: DeviceEvent[] | undefined;
  /** The browser transport closes its device here instead of asking the program. */
  let close_browser_device: (() => Promise<void>) | undefined;

  const apply = (event: ConnectionEvent) => {
    if (typeof event === "object" && "Closed" in event) set_last_close(event.Closed.reason);
    set_connection((record) => apply_connection_event(record, event));
    if (typeof event === "object" && "Key" in event && event.Key.pressed) on_press(event.Key.index);
  };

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
    last_close,
    loaded,
    scan,
    find_device: (id: string): DeviceInfo | undefined => devices()[id],
    subscribe_devices() {
      return bridge.listen_event("device-event", (event) => {
        arrived?.push(event);
        set_devices((devices) => apply_device_event(devices, event));
      });
    },
    async load_devices() {
      // The listing can be read before an event that reaches the page ahead of it: events that
      // arrive while it is on its way are applied again on top of it, in order.
      arrived = [];
      const list = await bridge.list_devices();
      const during = arrived;
      arrived = undefined;
      if (list === undefined) {
        if (bridge.is_desktop()) set_scan("failed");
        return;
      }
      set_devices(during.reduce(apply_device_event, device_map(list)));
      set_scan("answered");
    },
    async subscribe_connection() {
      await bridge.listen_event("connection-event", (event) => {
        apply(event);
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
      if (close_browser_device !== undefined) {
        await close_browser_device();
        return;
      }
      const snapshot = await bridge.disconnect_device();
      if (snapshot !== undefined) set_connection((c) => from_snapshot(c, snapshot));
    },
    connecting,
    /** The error text of the keyboard's last failed connect request, if it failed. */
    failure: (id: string): string | undefined => failures()[id],
    async connect(id: string) {
      if (connecting().has(id)) return;
      set_connecting((s) => new Set([...s, id]));
      set_failures((f) => {
        const { [id]: _gone, ...rest } = f;
        return rest;
      });
      const outcome = await bridge.connect_device(id);
      set_connecting((s) => new Set([...s].filter((other) => other !== id)));
      if (outcome.kind === "ok") {
        const snapshot = outcome.value;
        set_connection((c) => from_snapshot(c, snapshot));
        if (snapshot.status === "Disconnected" && snapshot.error !== null) {
          const text = connection_error_text(snapshot.error);
          set_failures((f) => ({ ...f, [id]: text }));
        }
      } else if (outcome.kind === "failed") {
        const text = outcome.error;
        set_failures((f) => ({ ...f, [id]: text }));
      }
    },
    async set_pinned(key: PinKey | null) {
      const settings = await bridge.set_pinned(key);
      if (settings !== undefined) set_pinned(settings.pinned);
    },
    /** Applies one live-session event: the program's or the browser transport's. */
    apply,
    set_press_counter(count: (index: number) => void) {
      on_press = count;
    },
    set_browser_close(close: () => Promise<void>) {
      close_browser_device = close;
    },
    set_devices,
    set_scan,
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
