// The program's JSON records as the interface reads them, one decoder per record; the type of
// each record is the decoder's result.
import {
  bool,
  DecodeError,
  type Decoded,
  type Decoder,
  json,
  list,
  literal,
  nullable,
  num,
  object,
  record,
  str,
  tagged,
  tuple,
  u8,
  u16,
  u32,
  u64,
} from "./decode";

// ---- settings -------------------------------------------------------------------------------

export const ThemeName = literal("light", "dark");
export type ThemeName = Decoded<typeof ThemeName>;

export const PinKey = record({ pid: u16, layout_id: str, bond: nullable(str) });
export type PinKey = Decoded<typeof PinKey>;

export const SmartLayerLink = record({ layer: u8, app: str, name: nullable(str) });
export type SmartLayerLink = Decoded<typeof SmartLayerLink>;

export const SmartLayers = record({ enabled: bool, links: list(SmartLayerLink) });
export type SmartLayers = Decoded<typeof SmartLayers>;

export const Settings = record({
  pinned: nullable(PinKey),
  update_check: nullable(bool),
  key_type_colors: nullable(bool),
  theme: nullable(ThemeName),
  smart_layers: SmartLayers,
  known_ble: list(str),
  start_minimized: bool,
  pellum_staging: bool,
  dismissed_radio: nullable(str),
  tray: nullable(bool),
});
export type Settings = Decoded<typeof Settings>;

export const StartupState = record({ at_login: bool, minimized: bool, tray: bool });
export type StartupState = Decoded<typeof StartupState>;

// ---- devices and the live connection ---------------------------------------------------------

export const KeyboardModel = literal("DunmereQv", "KetrinQv", "Skelmor", "Corvane", "WirelessCorvane");
export type KeyboardModel = Decoded<typeof KeyboardModel>;

export const BootloaderKind = literal("Stm32Dfu", "TindralStm32", "TindralGd32", "TindralV2", "Halfkay");
export type BootloaderKind = Decoded<typeof BootloaderKind>;

export const DeviceKind = tagged({ Keyboard: null, Bootloader: BootloaderKind });
export type DeviceKind = Decoded<typeof DeviceKind>;

export const Transport = literal("Usb", "Ble");
export type Transport = Decoded<typeof Transport>;

export const Presence = literal("Connected", "Nearby", "Paired");
export type Presence = Decoded<typeof Presence>;

export const Battery = record({
  keyboard: nullable(u8),
  left: nullable(u8),
  right: nullable(u8),
  charge_unstable: bool,
  left_charging: nullable(bool),
  right_charging: nullable(bool),
});
export type Battery = Decoded<typeof Battery>;

export const DeviceInfo = record({
  id: str,
  model: nullable(KeyboardModel),
  kind: DeviceKind,
  friendly_name: str,
  vid: u16,
  pid: u16,
  serial: nullable(str),
  port: nullable(str),
  transport: Transport,
  presence: Presence,
  battery: Battery,
  bond: nullable(str),
});
export type DeviceInfo = Decoded<typeof DeviceInfo>;

/** The answer of `list_devices`: every known device, in the order of their ids compared as text. */
export const DeviceList = list(DeviceInfo);
export type DeviceList = Decoded<typeof DeviceList>;

export const DeviceEvent = tagged({ Connected: DeviceInfo, Disconnected: str });
export type DeviceEvent = Decoded<typeof DeviceEvent>;

export const ConnectionStatus = literal("Disconnected", "Connecting", "Ready");
export type ConnectionStatus = Decoded<typeof ConnectionStatus>;

export const Handshake = record({ layout_id: str, revision_id: str, protocol_version: nullable(u8) });
export type Handshake = Decoded<typeof Handshake>;

export const ConnectionError = tagged({
  DeviceNotFound: null,
  Unsupported: null,
  Wireless: null,
  WirelessFirmware: null,
  KelvraUnavailable: null,
  PairingFailed: null,
  AccessDenied: str,
  Transport: str,
});
export type ConnectionError = Decoded<typeof ConnectionError>;

export const ConnectionSnapshot = record({
  status: ConnectionStatus,
  device: nullable(DeviceInfo),
  handshake: nullable(Handshake),
  layer: nullable(u8),
  error: nullable(ConnectionError),
  trrs: nullable(bool),
});
export type ConnectionSnapshot = Decoded<typeof ConnectionSnapshot>;

const bytes = list(u8);

export const RadioInfo = record({
  left: nullable(record({ version: str, hash: bytes, confirmed: bool })),
  right: nullable(record({ tag: bytes, confirmed: bool })),
});
export type RadioInfo = Decoded<typeof RadioInfo>;

export const CloseReason = tagged({ Requested: null, DeviceLost: null, Failed: ConnectionError });
export type CloseReason = Decoded<typeof CloseReason>;

export const ConnectionEvent = tagged({
  Opened: DeviceInfo,
  Moved: DeviceInfo,
  Handshake: Handshake,
  ProtocolVersion: u8,
  LayerChanged: u8,
  Key: record({ index: u16, pressed: bool }),
  SmartLayerToggle: null,
  SmartLayerTrigger: null,
  PairingFailed: null,
  Telemetry: record({ battery: Battery, trrs: nullable(bool) }),
  RadioInfo: RadioInfo,
  FreezeRecord: record({ unread: bool, freezes: u8 }),
  Closed: record({ reason: CloseReason }),
});
export type ConnectionEvent = Decoded<typeof ConnectionEvent>;

// ---- applications ----------------------------------------------------------------------------

/** An application's cached picture; `path` is null when the program has no file for it. */
export const AppIcon = record({ name: str, path: nullable(str) });
export type AppIcon = Decoded<typeof AppIcon>;

export const AppInfo = record({
  id: str,
  name: str,
  icon: nullable(AppIcon),
  startup_wm_class: nullable(str),
});
export type AppInfo = Decoded<typeof AppInfo>;

export const Tracking = tagged({ Active: record({ backend: json }), Unavailable: record({ reason: str }) });
export type Tracking = Decoded<typeof Tracking>;

export const ActiveApp = record({ app: nullable(str), tracking: Tracking });
export type ActiveApp = Decoded<typeof ActiveApp>;

export const AppEvent = tagged({ ActiveChanged: nullable(str) });
export type AppEvent = Decoded<typeof AppEvent>;

// ---- configurator ----------------------------------------------------------------------------

/** Checks the members the interface relies on and keeps the whole record as the service sent it. */
function keep_whole<T extends object>(check: Decoder<unknown>): Decoder<T & Record<string, unknown>> {
  return (v, p) => {
    check(v, p);
    return object(v, p) as T & Record<string, unknown>;
  };
}

// The program writes every optional member of a layout as null (an id or a geometry the service
// left out), so only the members that always have a value are required here.
export interface LayoutRevision {
  hashId: string | null;
  layers: unknown[];
  [key: string]: unknown;
}
export interface Layout {
  hashId: string | null;
  title: string | null;
  geometry: string | null;
  revision: LayoutRevision;
}
export const Layout = keep_whole<Layout>(
  record({
    hashId: nullable(str),
    title: nullable(str),
    geometry: nullable(str),
    revision: record({ hashId: nullable(str), layers: list(json) }),
  }),
);

export const KeyCategory = record({ id: u32, code: str, name: str });
export type KeyCategory = Decoded<typeof KeyCategory>;

export const MetadataDocument = record({ keys: list(object), categories: list(KeyCategory) });
export type MetadataDocument = Decoded<typeof MetadataDocument>;

export const AccountInfo = record({ name: str });
export type AccountInfo = Decoded<typeof AccountInfo>;

export const PellumUpdate = record({
  layout_id: str,
  revision_id: str,
  title: nullable(str),
  created_at: nullable(str),
});
export type PellumUpdate = Decoded<typeof PellumUpdate>;

export const KeyIconRefreshed = record({ icon: str, theme: ThemeName, svg: str });
export type KeyIconRefreshed = Decoded<typeof KeyIconRefreshed>;

// ---- heatmaps and battery recordings ---------------------------------------------------------

export const HeatmapRecord = record({
  enabled: bool,
  heatmap: record({ layers: list(list(u32)) }),
});
export type HeatmapRecord = Decoded<typeof HeatmapRecord>;

export const HalfSample = record({
  soc: nullable(u8),
  voltage_mv: nullable(u16),
  current_ma: nullable(num),
  temp_cdeg: nullable(num),
  tte_min: nullable(u16),
  ttf_min: nullable(u16),
  chg_status: nullable(u8),
  chg_error: nullable(u8),
  chg_sensor: nullable(u8),
  source: nullable(literal("unknown", "nrf", "esb", "wired")),
  charging: nullable(bool),
  vbus: nullable(bool),
});
export type HalfSample = Decoded<typeof HalfSample>;

export const ChargePolicy = record({
  charge_limit_ma: nullable(u16),
  charge_current_ma: nullable(u16),
  charge_state: nullable(str),
});
export type ChargePolicy = Decoded<typeof ChargePolicy>;

export const Sample = record({
  t: u64,
  left: HalfSample,
  right: HalfSample,
  combinedSoc: nullable(u8),
  usb: nullable(ChargePolicy),
  errors: nullable(list(str)),
});
export type Sample = Decoded<typeof Sample>;

export const BatterySession = record({
  id: str,
  transport: literal("usb", "ble"),
  deviceName: str,
  startedAt: u64,
  endedAt: nullable(u64),
  sampleCount: (v, p) => (v === undefined ? 0 : u32(v, p)),
  note: nullable(str),
  lastLeftSoc: nullable(u8),
  lastRightSoc: nullable(u8),
  firstLeftSoc: nullable(u8),
  firstRightSoc: nullable(u8),
});
export type BatterySession = Decoded<typeof BatterySession>;

export const RecorderStatus = record({ session: nullable(BatterySession), recording: bool, error: nullable(str) });
export type RecorderStatus = Decoded<typeof RecorderStatus>;

export const LiveState = record({ status: RecorderStatus, samples: list(Sample) });
export type LiveState = Decoded<typeof LiveState>;

export const SampleEvent = record({ session_id: str, sample: Sample });
export type SampleEvent = Decoded<typeof SampleEvent>;

export const SessionData = record({ session: BatterySession, samples: list(Sample) });
export type SessionData = Decoded<typeof SessionData>;

export const StatsRange = record({ min: nullable(num), max: nullable(num), avg: nullable(num) });
export type StatsRange = Decoded<typeof StatsRange>;

export const ChargerPhase = literal(
  "unknown",
  "no_battery",
  "full",
  "trickle",
  "constant_current",
  "constant_voltage",
  "recharge",
  "paused_die_temp",
  "supplement",
  "idle",
);
export type ChargerPhase = Decoded<typeof ChargerPhase>;

export const SessionClass = literal("discharge", "charge", "mixed", "idle");
export type SessionClass = Decoded<typeof SessionClass>;

export const HalfStats = record({
  duration_s: num,
  first_soc: nullable(u8),
  last_soc: nullable(u8),
  soc_delta: nullable(num),
  soc_rate_per_h: nullable(num),
  voltage: StatsRange,
  current: StatsRange,
  temp: StatsRange,
  mah_charged: num,
  mah_discharged: num,
  phase_seconds: list(record({ phase: ChargerPhase, seconds: num })),
  projected_runtime_h: nullable(num),
  unknown_samples: u32,
  sample_count: u32,
  class: SessionClass,
});
export type HalfStats = Decoded<typeof HalfStats>;

export const SessionStats = record({ session_id: str, duration_s: num, left: HalfStats, right: HalfStats });
export type SessionStats = Decoded<typeof SessionStats>;

export const SessionSummary = record({ session: BatterySession, stats: SessionStats });
export type SessionSummary = Decoded<typeof SessionSummary>;

// ---- flashing --------------------------------------------------------------------------------

export const Half = literal("Left", "Right");
export type Half = Decoded<typeof Half>;

export const FlashPhase = literal("Starting", "Erasing", "Writing", "Resetting", "Complete");
export type FlashPhase = Decoded<typeof FlashPhase>;

export const FlashProgress = record({ phase: FlashPhase, bytes: u64, total: u64 });
export type FlashProgress = Decoded<typeof FlashProgress>;

export const FirmwareSource = tagged({
  File: record({ name: str }),
  Pellum: record({ layout_id: str, revision_id: str }),
  Radio: record({ version: str }),
});
export type FirmwareSource = Decoded<typeof FirmwareSource>;

export const FirmwareDescriptor = record({
  format: literal("DfuBinary", "TindralDual", "IntelHex", "Bundle"),
  source: FirmwareSource,
  targets: list(record({ name: str, bytes: u64 })),
  bytes: u64,
  version: nullable(str),
});
export type FirmwareDescriptor = Decoded<typeof FirmwareDescriptor>;

export const UpdatePhase = tagged({
  Connecting: null,
  Reading: null,
  OpeningSession: null,
  Declaring: null,
  Writing: Half,
  Restarting: Half,
  WaitingForRight: null,
  Verifying: null,
  Confirming: null,
  Confirmed: null,
  Reverting: null,
  WaitingForKeyboard: null,
});
export type UpdatePhase = Decoded<typeof UpdatePhase>;

export const Chip = tagged({ Stm32: null, Nrf: Half });
export type Chip = Decoded<typeof Chip>;

export const WaitNote = record({
  wait: tagged({
    Connecting: Half,
    RightRestart: null,
    HalvesRestart: null,
    Confirming: null,
    Bootloader: null,
    RightHalf: null,
    RightHalfCable: null,
    KeyboardRestart: null,
  }),
  message: str,
});
export type WaitNote = Decoded<typeof WaitNote>;

export const RevertStep = tagged({ Unreachable: null, Restarting: null, Failed: str });
export type RevertStep = Decoded<typeof RevertStep>;

export const ChipTransfer = record({
  chip: Chip,
  status: literal("Waiting", "Running", "Done", "Failed"),
  progress: FlashProgress,
});
export type ChipTransfer = Decoded<typeof ChipTransfer>;

export const UpdateRun = record({
  plan: literal("CableBundle", "BluetoothBundle", "BluetoothKeyboard"),
  steps: list(record({ phase: UpdatePhase, status: literal("Pending", "Current", "Done", "Skipped", "Failed") })),
  chips: list(ChipTransfer),
  wait: nullable(WaitNote),
  reverts: list(tuple(Half, RevertStep)),
  force: bool,
  outcome: nullable(literal("Flashed", "UpToDate")),
});
export type UpdateRun = Decoded<typeof UpdateRun>;

const halves = record({ halves: list(Half) });
export const UpdateFailure = record({
  kind: tagged({
    Bundle: null,
    NoBootloader: null,
    AccessDenied: null,
    LowBattery: null,
    RadioLinkDown: null,
    Downgrade: null,
    Rejected: null,
    HalfGone: null,
    Reverted: null,
    NotReverted: halves,
    NotConfirmed: halves,
    NotBackOnUsb: null,
    Other: null,
  }),
  half: nullable(Half),
  message: str,
});
export type UpdateFailure = Decoded<typeof UpdateFailure>;

export const FlashErrorKind = literal("Disconnected", "WrongFirmware", "AccessDenied", "NoDriver", "Other");
export type FlashErrorKind = Decoded<typeof FlashErrorKind>;

export const FlashState = tagged({
  SelectingFirmware: null,
  WaitingForBootloader: record({ target: DeviceInfo }),
  Flashing: record({ device: DeviceInfo, progress: FlashProgress }),
  Complete: null,
  Failed: record({ error: str, kind: FlashErrorKind }),
  Updating: record({ device: DeviceInfo, run: UpdateRun }),
  Updated: record({ run: UpdateRun }),
  UpdateFailed: record({ run: UpdateRun, failure: UpdateFailure }),
});
export type FlashState = Decoded<typeof FlashState>;

export const FlashSnapshot = record({ state: FlashState, firmware: nullable(FirmwareDescriptor), revision: u64 });
export type FlashSnapshot = Decoded<typeof FlashSnapshot>;

export const UpdateEvent = tagged({
  Phase: UpdatePhase,
  Wait: WaitNote,
  WaitOver: null,
  TransferStarted: Chip,
  Transfer: tuple(Chip, FlashProgress),
  TransferFailed: Chip,
  Reverting: tuple(Half, RevertStep),
});
export type UpdateEvent = Decoded<typeof UpdateEvent>;

export const PellumFirmware = record({
  firmware: FirmwareDescriptor,
  layout_id: str,
  revision_id: str,
  note: nullable(str),
  current_revision_id: nullable(str),
  current_note: nullable(str),
  up_to_date: bool,
});
export type PellumFirmware = Decoded<typeof PellumFirmware>;

export const RadioFirmware = record({ firmware: FirmwareDescriptor, version: str, notes: nullable(str) });
export type RadioFirmware = Decoded<typeof RadioFirmware>;

export const RadioOffer = record({ device_id: str, version: str, notes: nullable(str), needs_cable: bool });
export type RadioOffer = Decoded<typeof RadioOffer>;

/** The `source` argument of `flash_prepare_pellum`: the newest build of the layout the keyboard at
 *  hand runs, a configurator link as the user pasted it, or a flash link with the product id of the
 *  keyboard it is meant for. */
export type PellumSource = "latestForConnected" | { url: string } | { link: { link: string; pid: number } };

export const Geometry = literal(
  "dunmere-qv",
  "dunmere-qv-st",
  "ketrin-qv",
  "skelmor",
  "corvane",
  "wireless-corvane",
  "nimbrel",
);
export type Geometry = Decoded<typeof Geometry>;

export interface FlashLink {
  geometry: Geometry;
  layout: string;
  revision: string;
}

// The program hands a waiting flash link back as the link's text in its one canonical form, the
// parameters in this order and the ids never escaped; the interface reads the three values out of it.
const FLASH_LINK = /^tarnell:\/\/flash\?geometry=([^&]*)&layout=([\w-]{1,64})&revision=([\w-]{1,64})$/;

export const FlashLink: Decoder<FlashLink> = (v, p) => {
  const text = str(v, p);
  const found = FLASH_LINK.exec(text);
  if (found === null) throw new DecodeError(p, `invalid value: string ${JSON.stringify(text)}, expected a flash link`);
  return { geometry: Geometry(found[1], p), layout: found[2], revision: found[3] };
};

// ---- diagnostics, updates and the log -------------------------------------------------------

export const FreezeNotice = record({ device_id: str, freezes: u8 });
export type FreezeNotice = Decoded<typeof FreezeNotice>;

export const UpdateInfo = record({ version: str, currentVersion: str, notes: nullable(str) });
export type UpdateInfo = Decoded<typeof UpdateInfo>;

export const DownloadProgress = record({ downloaded: u64, total: nullable(u64) });
export type DownloadProgress = Decoded<typeof DownloadProgress>;

export const LogLevel = literal("Error", "Warn", "Info", "Debug", "Trace");
export type LogLevel = Decoded<typeof LogLevel>;

export const LogEntry = record({
  seq: u64,
  at_ms: u64,
  level: LogLevel,
  target: str,
  message: str,
  detail: nullable(str),
  device: nullable(str),
});
export type LogEntry = Decoded<typeof LogEntry>;

export const LogSnapshot = record({ started_ms: u64, entries: list(LogEntry) });
export type LogSnapshot = Decoded<typeof LogSnapshot>;

export const DragPayload = record({ paths: list(str) });
export type DragPayload = Decoded<typeof DragPayload>;

