// The one way from the interface to the program: typed command wrappers, event subscriptions and
// the few services of the desktop shell. In a plain browser nothing is sent and nothing arrives.
import { decode, type Decoder, empty, list, nullable, str, bool } from "./decode";
import * as R from "./records";

/** What the desktop shell puts on the page's window (see docs/bridge.md). */
export interface TarnellShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => void>;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __TARNELL__?: TarnellShell;
  }
}

/** Desktop mode: the shell's object is on the window. Read afresh on every call, never cached. */
export function is_desktop(): boolean {
  return window.__TARNELL__ !== undefined;
}

function shell(): TarnellShell | undefined {
  return is_desktop() ? window.__TARNELL__ : undefined;
}

/** The result of a `try_command` call. */
export type Outcome<T> = { kind: "ok"; value: T } | { kind: "unavailable" } | { kind: "failed"; error: string };

/** A value as a debugging line shows it: texts quoted, errors with their name, records as JSON. */
export function debug_form(value: unknown): string {
  if (typeof value === "string") return JSON.stringify(value);
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (value === undefined) return "undefined";
  try {
    const text = JSON.stringify(value);
    if (text !== undefined) return text;
  } catch {
    // Cyclic or otherwise unwritable values fall through to their string form.
  }
  return String(value);
}

type Args = Record<string, unknown>;

/** Drops keys whose value is undefined, so an optional argument without a value is left out. */
function argument_object(args: Args): Args {
  const out: Args = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

async function invoke(target: TarnellShell, name: string, args: Args | undefined): Promise<unknown> {
  // A shell that throws instead of rejecting is treated like a rejection.
  return args === undefined ? target.invoke(name) : target.invoke(name, argument_object(args));
}

/** Returns the decoded result, or nothing (browser mode, a rejection, an unexpected answer). */
export async function call_command<T>(name: string, decoder: Decoder<T>, args?: Args): Promise<T | undefined> {
  const target = shell();
  if (target === undefined) return undefined;
  let answer: unknown;
  try {
    answer = await invoke(target, name, args);
  } catch (e) {
    console.error(`command ${name} failed: ${debug_form(e)}`);
    return undefined;
  }
  const decoded = decode(decoder, answer);
  if (!decoded.ok) {
    console.error(`command ${name} returned an unexpected payload: ${decoded.error}`);
    return undefined;
  }
  return decoded.value;
}

/** Returns the result, `unavailable` in browser mode, or the failure text; writes no console line. */
export async function try_command<T>(name: string, decoder: Decoder<T>, args?: Args): Promise<Outcome<T>> {
  const target = shell();
  if (target === undefined) return { kind: "unavailable" };
  let answer: unknown;
  try {
    answer = await invoke(target, name, args);
  } catch (e) {
    // The program's own error sentences are strings and reach the page unchanged.
    return { kind: "failed", error: typeof e === "string" ? e : `command ${name} failed: ${debug_form(e)}` };
  }
  const decoded = decode(decoder, answer);
  if (!decoded.ok) return { kind: "failed", error: `command ${name} returned an unexpected payload: ${decoded.error}` };
  return { kind: "ok", value: decoded.value };
}

// ---- commands --------------------------------------------------------------------------------

type Enabled = { enabled: boolean };
const c = call_command;
const t = try_command;

export const get_settings = () => c("get_settings", R.Settings);
export const set_pinned = (pinned: R.PinKey | null) => c("set_pinned", R.Settings, { pinned });
export const set_update_check = (a: Enabled) => c("set_update_check", R.Settings, a);
export const set_start_minimized = (a: Enabled) => c("set_start_minimized", R.Settings, a);
export const set_pellum_staging = (a: Enabled) => c("set_pellum_staging", R.Settings, a);
export const set_theme = (theme: R.ThemeName) => c("set_theme", R.Settings, { theme });
export const set_key_type_colors = (a: Enabled) => c("set_key_type_colors", R.Settings, a);
export const set_tray = (a: Enabled) => c("set_tray", R.Settings, a);
export const get_startup = () => t("get_startup", R.StartupState);
export const set_start_at_login = (a: Enabled) => t("set_start_at_login", bool, a);
export const link_smart_layer = (a: { layer: number; app: string; name?: string | null }) =>
  c("link_smart_layer", R.Settings, a);
export const unlink_smart_layer = (app: string) => c("unlink_smart_layer", R.Settings, { app });
export const set_smart_layers_enabled = (a: Enabled) => c("set_smart_layers_enabled", R.Settings, a);
export const clear_app_data = () => t("clear_app_data", empty);

export const list_devices = () => c("list_devices", R.DeviceList);
export const connect_device = (id: string) => t("connect_device", R.ConnectionSnapshot, { id });
export const disconnect_device = () => c("disconnect_device", R.ConnectionSnapshot);
export const get_connection = () => c("get_connection", R.ConnectionSnapshot);

export const list_apps = () => c("list_apps", list(R.AppInfo));
export const get_active_app = () => c("get_active_app", R.ActiveApp);
export const list_running_apps = () => c("list_running_apps", list(R.AppInfo));

export const get_key_icon = (a: { icon: string; theme: R.ThemeName }) => t("get_key_icon", str, a);
export const get_metadata = () => t("get_metadata", R.MetadataDocument);
export const get_layout = (a: { layoutId: string; revisionId: string; geometry: string }) =>
  t("get_layout", R.Layout, a);
export const pellum_account = () => c("pellum_account", nullable(R.AccountInfo));
export const pellum_sign_in = (phrase: string) => t("pellum_sign_in", R.AccountInfo, { phrase });
export const pellum_sign_out = () => t("pellum_sign_out", empty);

type Revision = { layoutId: string; revisionId: string };
export const get_heatmap = (a: Revision) => c("get_heatmap", R.HeatmapRecord, a);
export const put_heatmap = (a: Revision & { record: R.HeatmapRecord }) => t("put_heatmap", empty, a);

export const battery_start = () => t("battery_start", R.RecorderStatus);
export const battery_stop = () => c("battery_stop", R.RecorderStatus);
export const battery_live = () => c("battery_live", R.LiveState);
export const battery_delete = (id: string) => t("battery_delete", empty, { id });
export const battery_session = (id: string) => c("battery_session", nullable(R.SessionData), { id });
export const battery_sessions = () => c("battery_sessions", list(R.SessionSummary));
export const battery_export = (a: { id: string; csv: boolean }) => t("battery_export", bool, a);
export const battery_import = () => t("battery_import", nullable(R.BatterySession));

export const flash_prepare_file = (path: string) => t("flash_prepare_file", R.FirmwareDescriptor, { path });
export const flash_prepare_pellum = (source: R.PellumSource) =>
  t("flash_prepare_pellum", R.PellumFirmware, { source });
export const flash_prepare_radio = () => t("flash_prepare_radio", R.RadioFirmware);
export const flash_check_pellum = () => t("flash_check_pellum", nullable(R.PellumUpdate));
export const flash_hold = (deviceId?: string) => t("flash_hold", empty, { deviceId });
export const flash_start = (a: { deviceId: string; force: boolean }) => t("flash_start", R.FlashSnapshot, a);
export const flash_cancel = () => c("flash_cancel", R.FlashSnapshot);
export const flash_reset = () => c("flash_reset", R.FlashSnapshot);
export const get_flash = () => c("get_flash", R.FlashSnapshot);

export const get_radio_offer = () => c("get_radio_offer", nullable(R.RadioOffer));
export const last_radio_offer = () => c("last_radio_offer", nullable(R.RadioOffer));
export const dismiss_radio_offer = (version: string) => c("dismiss_radio_offer", empty, { version });

type Report = { written: string; stamp: string };
export const get_freeze_notice = () => c("get_freeze_notice", nullable(R.FreezeNotice));
export const save_freeze_report = (a: Report) => t("save_freeze_report", str, a);
export const send_freeze_report = (a: Report) => t("send_freeze_report", str, a);

export const take_flash_link = () => c("take_flash_link", nullable(R.FlashLink));
export const app_version = () => c("app_version", str);
export async function check_for_update(): Promise<Outcome<R.UpdateInfo | null>> {
  const outcome = await t("check_for_update", nullable(R.UpdateInfo));
  return outcome.kind === "unavailable" ? { kind: "failed", error: "no backend" } : outcome;
}
export const get_pending_update = () => c("get_pending_update", nullable(R.UpdateInfo));
export const install_update = () => t("install_update", nullable(str));

type Export = { exportedAt: string; startedAt: string };
export const get_logs = () => c("get_logs", R.LogSnapshot);
export const copy_logs = (a: Export) => t("copy_logs", empty, a);
export const save_logs = (a: Export & { fileName: string }) => t("save_logs", bool, a);

/** Every command the interface calls, by name; the program's list must hold each of them. */
export const COMMAND_NAMES = [
  "get_settings", "set_pinned", "set_update_check", "set_start_minimized", "set_pellum_staging", "set_theme",
  "set_key_type_colors", "set_tray", "get_startup", "set_start_at_login", "link_smart_layer", "unlink_smart_layer",
  "set_smart_layers_enabled", "clear_app_data", "list_devices", "connect_device", "disconnect_device",
  "get_connection", "list_apps", "get_active_app", "list_running_apps", "get_key_icon", "get_metadata",
  "get_layout", "pellum_account", "pellum_sign_in", "pellum_sign_out", "get_heatmap", "put_heatmap",
  "battery_start", "battery_stop", "battery_live", "battery_delete", "battery_session", "battery_sessions",
  "battery_export", "battery_import", "flash_prepare_file", "flash_prepare_pellum", "flash_prepare_radio",
  "flash_check_pellum", "flash_hold", "flash_start", "flash_cancel", "flash_reset", "get_flash",
  "get_radio_offer", "last_radio_offer", "dismiss_radio_offer", "get_freeze_notice", "save_freeze_report",
  "send_freeze_report", "take_flash_link", "app_version", "check_for_update", "get_pending_update",
  "install_update", "get_logs", "copy_logs", "save_logs",
] as const;

// ---- events ----------------------------------------------------------------------------------

/** The program's events and the window's drag events with their payload readers; null: not read. */
export const EVENTS = {
  "device-event": R.DeviceEvent,
  "connection-event": R.ConnectionEvent,
  pinned: nullable(R.PinKey),
  "flash-state": R.FlashSnapshot,
  "flash-progress": R.FlashProgress,
  "flash-update-progress": R.UpdateEvent,
  "active-app": R.AppEvent,
  "log-entry": R.LogEntry,
  "smart-layers": R.SmartLayers,
  "battery-recorder": R.RecorderStatus,
  "battery-sample": R.SampleEvent,
  "flash-link": null,
  "open-live-view": null,
  "update-progress": R.DownloadProgress,
  "freeze-notice": nullable(R.FreezeNotice),
  "radio-offer": nullable(R.RadioOffer),
  "key-icon-updated": R.KeyIconRefreshed,
  "window:drag-enter": null,
  "window:drag-over": null,
  "window:drag-leave": null,
  "window:drag-drop": R.DragPayload,
} as const;

export type EventName = keyof typeof EVENTS;
export type EventPayload<K extends EventName> = (typeof EVENTS)[K] extends Decoder<infer T> ? T : undefined;

/** Subscribes once, in desktop mode only; the handler sees the decoded payload or nothing at all. */
export async function listen_event<K extends EventName>(name: K, handler: (payload: EventPayload<K>) => void) {
  const target = shell();
  if (target === undefined) return;
  const decoder = EVENTS[name] as Decoder<unknown> | null;
  const deliver = (event: { payload: unknown }) => {
    let payload: unknown;
    try {
      payload = event.payload;
    } catch (e) {
      console.error(`event ${name} has no payload: ${debug_form(e)}`);
      return;
    }
    if (decoder === null) {
      handler(undefined as EventPayload<K>);
      return;
    }
    const decoded = decode(decoder, payload);
    if (!decoded.ok) {
      console.error(`event ${name} has an unexpected payload: ${decoded.error}`);
      return;
    }
    handler(decoded.value as EventPayload<K>);
  };
  try {
    await target.listen(name, deliver);
  } catch (e) {
    console.error(`failed to listen for ${name}: ${debug_form(e)}`);
  }
}

// ---- shell services --------------------------------------------------------------------------

/** The open-file dialog: one file, filtered by the given extensions; nothing when cancelled. */
export async function pick_file(title: string, extensions: string[]): Promise<string | undefined> {
  const target = shell();
  if (target === undefined) return undefined;
  const name = `Firmware file (${extensions.map((e) => `*.${e}`).join(", ")})`;
  try {
    const chosen = await target.invoke("plugin:dialog|open", {
      options: { title, multiple: false, directory: false, filters: [{ name, extensions }] },
    });
    if (typeof chosen === "string") return chosen;
    if (Array.isArray(chosen) && typeof chosen[0] === "string") return chosen[0];
    return undefined;
  } catch (e) {
    console.error(`file picker failed: ${debug_form(e)}`);
    return undefined;
  }
}

/** Opens a link in the system's handler (desktop) or a new browser tab. */
export async function open_external(url: string): Promise<void> {
  const target = shell();
  if (target === undefined) {
    window.open(url, "_blank");
    return;
  }
  try {
    await target.invoke("plugin:opener|open_url", { url });
  } catch (e) {
    console.error(`could not open ${url}: ${debug_form(e)}`);
  }
}

/** Keeps the main window above other windows, or stops doing so. */
export async function pin_window(on: boolean): Promise<void> {
  const target = shell();
  if (target === undefined) return;
  try {
    await target.invoke("plugin:window|set_always_on_top", { value: on });
  } catch (e) {
    console.error(`could not pin the window: ${debug_form(e)}`);
  }
}

/** A URL under which the page may load a local file of the asset scope; the path itself in a browser. */
export function asset_url(path: string): string {
  const target = shell();
  return target === undefined ? path : target.convertFileSrc(path);
}
