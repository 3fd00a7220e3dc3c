// Browser mode: the keyboard's vendor HID interface over WebHID, read with the program's own report
// codec, feeding the same connection record as the program's events do on the desktop.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { ConnectionEvent, DeviceInfo, KeyboardModel } from "../bridge/records";
import { identify_usb_board, MODEL_NAMES, VENDOR_ID } from "../devices/models";
import { board_of, key_index } from "../geometry/boards";
import { type ConnectionStore, connection_error_text } from "./connection";
import { defineContext } from "./context";
import { type CodecEvent, codec_loaded, parse_report } from "../devices/codec";

export const USAGE_PAGE = 0xff60;
export const REPORT_SIZE = 32;
export const HANDSHAKE_TIMEOUT_MS = 5000;
export const REFUSED = "the browser refused the device";

// The smallest slice of WebHID the transport uses, so tests can script it.
export interface HidDeviceLike {
  vendorId: number;
  productId: number;
  productName: string;
  opened: boolean;
  open(): Promise<void>;
  close(): Promise<void>;
  sendReport(reportId: number, data: BufferSource): Promise<void>;
  oninputreport: ((event: { data: DataView; device: HidDeviceLike }) => void) | null;
  ondisconnect?: ((event: unknown) => void) | null;
}
export interface HidLike {
  getDevices(): Promise<HidDeviceLike[]>;
  requestDevice(options: { filters: { vendorId: number; usagePage: number }[] }): Promise<HidDeviceLike[]>;
  addEventListener(type: "connect" | "disconnect", listener: (event: { device: HidDeviceLike }) => void): void;
}

export interface BrowserDevice {
  handle: HidDeviceLike;
  pid: number;
  model: KeyboardModel | null;
  name: string;
  id: string;
}

const hex4 = (n: number) => n.toString(16).padStart(4, "0");
export const browser_id = (vid: number, pid: number) => `webhid:${hex4(vid)}:${hex4(pid)}`;

function browser_device(handle: HidDeviceLike): BrowserDevice {
  const model = identify_usb_board(handle.productId);
  return {
    handle,
    pid: handle.productId,
    model,
    name: handle.productName || (model === null ? "Keyboard" : MODEL_NAMES[model]),
    id: browser_id(handle.vendorId, handle.productId),
  };
}

/** The device record the connection store keeps for a browser device. */
export function device_info(d: BrowserDevice): DeviceInfo {
  return {
    id: d.id,
    model: d.model,
    kind: "Keyboard",
    friendly_name: d.name,
    vid: VENDOR_ID,
    pid: d.pid,
    serial: null,
    port: null,
    transport: "Usb",
    presence: "Connected",
    battery: { keyboard: null, left: null, right: null, charge_unstable: false, left_charging: null, right_charging: null },
    bond: null,
  };
}

/** One command as WebHID sends it: report id 0 and exactly 32 bytes. */
export function command_report(id: number, data: ArrayLike<number> = []): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(REPORT_SIZE);
  bytes[0] = id;
  bytes.set(Array.from(data).slice(0, REPORT_SIZE - 1), 1);
  return bytes;
}

/** The connection event a codec event becomes; key positions go through the model's key table. */
export function session_event(event: CodecEvent, model: KeyboardModel): ConnectionEvent | null {
  switch (event.kind) {
    case "Handshake":
      return { Handshake: { layout_id: event.layout_id, revision_id: event.revision_id, protocol_version: null } };
    case "ProtocolVersion":
      return { ProtocolVersion: event.version };
    case "Layer":
      return { LayerChanged: event.layer };
    case "Key": {
      const index = key_index(board_of(model), event.col, event.row);
      return index === undefined ? null : { Key: { index, pressed: event.pressed } };
    }
    case "Status":
      return {
        Telemetry: {
          battery: {
            keyboard: null,
            left: event.left_battery,
            right: event.right_battery,
            charge_unstable: false,
            left_charging: event.left_charging,
            right_charging: event.right_charging,
          },
          trrs: event.trrs,
        },
      };
    case "RadioInfo":
      return {
        RadioInfo: {
          left: event.left && {
            version: `${event.left.major}.${event.left.minor}.${event.left.patch}`,
            hash: event.left.hash,
            confirmed: event.left.confirmed,
          },
          right: event.right,
        },
      };
    case "Other":
      if (event.name === "PairingFailed") return "PairingFailed";
      if (event.name === "SmartLayerToggle") return "SmartLayerToggle";
      if (event.name === "SmartLayerTrigger") return "SmartLayerTrigger";
      return null;
  }
}

export type WebStatus =
  | { kind: "idle" }
  | { kind: "connecting"; name: string }
  | { kind: "connected"; name: string }
  | { kind: "failed"; name: string; error: string }
  | { kind: "refused" };

export function createWebHid(
  connection: ConnectionStore,
  hid: HidLike | undefined = (navigator as { hid?: HidLike }).hid,
  codec_ready: () => Promise<void> = codec_loaded,
) {
  const [devices, set_devices] = createSignal<BrowserDevice[]>([]);
  const [status, set_status] = createSignal<WebStatus>({ kind: "idle" });
  let session: { device: BrowserDevice; timer: ReturnType<typeof setTimeout> | undefined } | null = null;

  const publish = (list: BrowserDevice[]) => {
    set_devices(list);
    connection.set_devices(Object.fromEntries(list.map((d) => [d.id, device_info(d)])));
    connection.set_scan("answered");
  };
  const add = (handle: HidDeviceLike) => {
    if (handle.vendorId !== VENDOR_ID || devices().some((d) => d.handle === handle)) return;
    publish([...devices(), browser_device(handle)]);
  };

  const send = (id: number, data: ArrayLike<number> = []) => {
    if (session === null) return;
    void session.device.handle.sendReport(0, command_report(id, data)).catch((e) => console.error(`could not write to the keyboard: ${String(e)}`));
  };

  const end = (event: ConnectionEvent, name: string) => {
    if (session === null) return;
    const { device, timer } = session;
    clearTimeout(timer);
    session = null;
    device.handle.oninputreport = null;
    connection.apply(event);
    if (typeof event === "object" && "Closed" in event && typeof event.Closed.reason === "object") {
      set_status({ kind: "failed", name, error: connection_error_text(event.Closed.reason.Failed) });
    } else {
      set_status({ kind: "idle" });
    }
    if (device.handle.opened) void device.handle.close().catch(() => {});
  };

  const on_report = (device: BrowserDevice, data: DataView) => {
    const bytes = new Uint8Array(data.byteLength);
    for (let i = 0; i < data.byteLength; i++) bytes[i] = data.getUint8(i);
    const parsed = parse_report(bytes);
    for (const reply of parsed.replies) send(reply.id, reply.data);
    if (parsed.event === null || device.model === null) return;
    const event = session_event(parsed.event, device.model);
    if (event === null) return;
    if (typeof event === "object" && "Handshake" in event && session !== null) {
      clearTimeout(session.timer);
      session.timer = undefined;
      set_status({ kind: "connected", name: device.name });
    }
    connection.apply(event);
  };

  async function connect(device: BrowserDevice) {
    if (device.model === null || session !== null) return;
    set_status({ kind: "connecting", name: device.name });
    try {
      // The codec is instantiated after the first render; reports are read with it.
      await codec_ready();
    } catch (e) {
      set_status({ kind: "failed", name: device.name, error: `could not load the report codec: ${String(e)}` });
      return;
    }
    try {
      if (!device.handle.opened) await device.handle.open();
    } catch (e) {
      set_status({ kind: "failed", name: device.name, error: `could not open the keyboard: ${String(e)}` });
      return;
    }
    device.handle.oninputreport = (event) => on_report(device, event.data);
    device.handle.ondisconnect = () => end({ Closed: { reason: "DeviceLost" } }, device.name);
    session = { device, timer: undefined };
    session.timer = setTimeout(() => end({ Closed: { reason: { Failed: "KelvraUnavailable" } } }, device.name), HANDSHAKE_TIMEOUT_MS);
    connection.apply({ Opened: device_info(device) });
    send(0x00);
  }

  // On the desktop the program owns the connection; only a browser closes its own device.
  if (!bridge.is_desktop()) {
    connection.set_browser_close(async () => {
      if (session !== null) end({ Closed: { reason: "Requested" } }, session.device.name);
    });
  }

  return {
    supported: hid !== undefined,
    devices,
    status,
    async init() {
      if (hid === undefined) return;
      hid.addEventListener("connect", (event) => add(event.device));
      hid.addEventListener("disconnect", (event) => {
        if (session?.device.handle === event.device) end({ Closed: { reason: "DeviceLost" } }, session.device.name);
        publish(devices().filter((d) => d.handle !== event.device));
      });
      const granted = await hid.getDevices();
      for (const handle of granted) add(handle);
    },
    async pair() {
      if (hid === undefined) return;
      let chosen: HidDeviceLike[];
      try {
        chosen = await hid.requestDevice({ filters: [{ vendorId: VENDOR_ID, usagePage: USAGE_PAGE }] });
      } catch {
        set_status({ kind: "refused" });
        return;
      }
      for (const handle of chosen) add(handle);
    },
    connect,
    send,
  };
}

export type WebHid = ReturnType<typeof createWebHid>;
export const [WebHidContext, useWebHid] = defineContext<WebHid>("WebHid");
