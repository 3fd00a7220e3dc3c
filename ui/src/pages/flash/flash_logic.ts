// What the flash wizard shows, worked out from the flash store alone: the screen, the progress,
// the status line, the stepper and the failure explanation. Pure, so each rule is tested as a table.
import type {
  ChipTransfer,
  DeviceInfo,
  FirmwareDescriptor,
  FlashProgress,
  FlashState,
  KeyboardModel,
  PellumUpdate,
  UpdateFailure,
  UpdatePhase,
  UpdateRun,
} from "../../bridge/records";
import { variant_of } from "../../bridge/decode";
import { MODEL_NAMES } from "../../devices/models";
import { allowed_extensions, type FlashValue } from "../../stores/flash_store";

export type Screen = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7;

const is_bootloader = (d: DeviceInfo) => typeof d.kind === "object" && "Bootloader" in d.kind;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const obj = (s: FlashState, k: string): any => (typeof s === "object" && k in s ? (s as Record<string, unknown>)[k] : undefined);

/** The run of an update state, if any. */
export function run_of(s: FlashState): UpdateRun | undefined {
  if (typeof s !== "object") return undefined;
  if ("Updating" in s) return s.Updating.run;
  if ("Updated" in s) return s.Updated.run;
  if ("UpdateFailed" in s) return s.UpdateFailed.run;
  return undefined;
}

const waits_for_bootloader = (run: UpdateRun) => run.plan === "CableBundle" && run.wait?.wait === "Bootloader";

export function screen_of(v: FlashValue): Screen {
  const s = v.snapshot.state;
  const name = variant_of(s);
  if (name !== "WaitingForBootloader" && name !== "Flashing" && name !== "Updating" && v.target === undefined) return 0;
  if (name === "SelectingFirmware") {
    if (v.notice?.kind === "FileRejected" || v.notice?.kind === "StartFailed") return 7;
    const firmware = v.snapshot.firmware;
    if (firmware === null) return 1;
    if (firmware.format === "Bundle" && v.target?.model !== "WirelessCorvane") return 7;
    if ("Pellum" in firmware.source && !v.confirm) return 1;
    return 2;
  }
  if (v.notice?.kind === "StartFailed") return 7;
  switch (name) {
    case "Flashing":
      return 5;
    case "Complete":
    case "Updated":
      return 6;
    case "Failed":
    case "UpdateFailed":
      return 7;
    case "WaitingForBootloader":
      return v.keyboard_gone ? 4 : 3;
    case "Updating": {
      const run = run_of(s) as UpdateRun;
      if (waits_for_bootloader(run)) return v.keyboard_gone ? 4 : 3;
      return 5;
    }
  }
  return 1;
}

/** The keyboard the page is about: the target, or the one a running state names. */
export function device_of(v: FlashValue): DeviceInfo | undefined {
  const s = v.snapshot.state;
  return obj(s, "WaitingForBootloader")?.["target"] ?? obj(s, "Flashing")?.["device"] ?? obj(s, "Updating")?.["device"] ?? v.target;
}

export function is_radio(v: FlashValue): boolean {
  const run = run_of(v.snapshot.state);
  if (run !== undefined) return run.plan !== "BluetoothKeyboard";
  return v.snapshot.firmware?.format === "Bundle";
}

export const in_update = (v: FlashValue) => run_of(v.snapshot.state) !== undefined;

// ---- progress --------------------------------------------------------------------------------

const fraction = (p: FlashProgress) => (p.total === 0 ? 0 : Math.min(1, p.bytes / p.total));

export function flash_percent(p: FlashProgress): number {
  switch (p.phase) {
    case "Starting":
      return 0;
    case "Erasing":
    case "Writing":
      return Math.round(100 * fraction(p));
    default:
      return 100;
  }
}

type PhaseName = UpdatePhase extends infer P ? (P extends string ? P : keyof P & string) : never;
const WEIGHTS: Record<PhaseName, [number, number, number]> = {
  Connecting: [4, 4, 8],
  Reading: [2, 2, 2],
  OpeningSession: [4, 4, 4],
  Declaring: [2, 2, 2],
  Writing: [38, 34, 92],
  Restarting: [4, 4, 4],
  WaitingForRight: [6, 6, 6],
  Verifying: [6, 6, 6],
  Confirming: [4, 4, 4],
  Confirmed: [1, 0, 0],
  Reverting: [0, 0, 0],
  WaitingForKeyboard: [5, 5, 5],
};
const PLAN_COLUMN = { CableBundle: 0, BluetoothBundle: 1, BluetoothKeyboard: 2 } as const;

export const weight = (run: UpdateRun, phase: UpdatePhase) => WEIGHTS[variant_of(phase) as PhaseName][PLAN_COLUMN[run.plan]];

/** The chip a Writing step writes: the keyboard's for the keyboard plan or a step without half, else that half's radio. */
function chip_of(run: UpdateRun, phase: UpdatePhase): ChipTransfer | undefined {
  const half = typeof phase === "object" && "Writing" in phase ? phase.Writing : undefined;
  const keyboard = run.plan === "BluetoothKeyboard" || half === undefined;
  return run.chips.find((c) => (keyboard ? c.chip === "Stm32" : typeof c.chip === "object" && c.chip.Nrf === half));
}

export function update_percent(run: UpdateRun): number {
  if (run.outcome !== null) return 100;
  let total = 0;
  let done = 0;
  for (const step of run.steps) {
    const w = weight(run, step.phase);
    total += w;
    if (step.status === "Done" || step.status === "Skipped") done += w;
    if (step.status !== "Current" || variant_of(step.phase) !== "Writing") continue;
    const chip = chip_of(run, step.phase);
    if (chip === undefined) continue;
    if (chip.status === "Done") done += w;
    else if (chip.chip !== "Stm32") done += w * fraction(chip.progress);
    else {
      const f = fraction(chip.progress);
      done += { Starting: 0, Erasing: w * 0.1 * f, Writing: w * (0.1 + 0.8 * f), Resetting: w * 0.9, Complete: w }[
        chip.progress.phase
      ];
    }
  }
  if (total === 0) return 0;
  return Math.max(0, Math.min(100, Math.round((100 * done) / total)));
}

export function bar_percent(s: FlashState): number {
  if (typeof s === "object" && "Flashing" in s) return flash_percent(s.Flashing.progress);
  const run = run_of(s);
  return run === undefined ? 0 : update_percent(run);
}

const half_word = (phase: UpdatePhase, key: "Writing" | "Restarting") =>
  typeof phase === "object" && key in phase ? ((phase as Record<string, string>)[key] === "Left" ? "left" : "right") : "";

/** The line under the bar during a wireless update. */
export function status_line(run: UpdateRun): string | undefined {
  if (run.wait?.wait === "RightHalf") return "Waiting for the right half";
  if (run.wait?.wait === "RightHalfCable") return "Waiting for the right half. Check the cable between the halves.";
  const step = run.steps.find((s) => s.status === "Current");
  if (step === undefined) return undefined;
  switch (variant_of(step.phase)) {
    case "Connecting":
    case "Reading":
    case "OpeningSession":
    case "Declaring":
      return "Getting ready";
    case "Writing": {
      const chip = chip_of(run, step.phase);
      if (chip?.chip === "Stm32" && chip.status === "Running") {
        return {
          Starting: "Restarting the keyboard in reset mode",
          Erasing: "Erasing the keyboard firmware",
          Writing: "Writing the keyboard firmware",
          Resetting: "Checking the keyboard firmware",
          Complete: "Checking the keyboard firmware",
        }[chip.progress.phase];
      }
      if (run.plan === "BluetoothKeyboard") return "Updating the keyboard firmware";
      return `Updating the ${half_word(step.phase, "Writing")} half's radio firmware`;
    }
    case "Restarting":
      return `Restarting the ${half_word(step.phase, "Restarting")} half`;
    case "WaitingForRight":
      return "Restarting the right half";
    case "Verifying":
      return "Checking both halves";
    case "Confirming":
    case "Confirmed":
      return "Saving the update on both halves";
    case "Reverting":
      return "Putting the previous radio firmware back";
    case "WaitingForKeyboard":
      return "Restarting your keyboard";
  }
  return undefined;
}

// ---- texts -----------------------------------------------------------------------------------

export function model_name(d: DeviceInfo | undefined): string | undefined {
  return d?.model == null ? undefined : MODEL_NAMES[d.model];
}

export function choose_text(target: DeviceInfo | undefined): string {
  if (target !== undefined && target.model === null)
    return "Tarnell can't tell which keyboard this is. Use a .bin file or layout link made for it.";
  const extensions = allowed_extensions(target);
  if (extensions.includes("brvb"))
    return "Choose or drop a .bin (keyboard firmware) or .brvb (radio firmware) file, or paste your layout link from Pellum.";
  return `Choose or drop a ${extensions.map((e) => `.${e}`).join(" or ")} file, or paste your layout link from Pellum.`;
}

export function choose_title(target: DeviceInfo | undefined): string {
  if (target === undefined || !is_bootloader(target)) return "Flash new firmware";
  const name = model_name(target);
  return name === undefined ? "Your keyboard is in reset mode" : `Your ${name} is in reset mode`;
}

export function firmware_headline(f: FirmwareDescriptor): string {
  if ("File" in f.source) return f.source.File.name;
  if ("Pellum" in f.source) return `Layout ${f.source.Pellum.layout_id} · revision ${f.source.Pellum.revision_id}`;
  return `Radio firmware ${f.source.Radio.version}`;
}

const RESET: Record<KeyboardModel | "none", [string, string]> = {
  none: ["Press the reset button on your keyboard.", "corvane"],
  DunmereQv: [
    "You are going to need a paperclip for this: the reset button is on the right half of your keyboard, next to the three LEDs.",
    "dunmere-qv",
  ],
  KetrinQv: [
    "You are going to need a paperclip for this: the reset button is at the top left of the back of your keyboard.",
    "ketrin-qv",
  ],
  Skelmor: [
    "You are going to need a paperclip for this: the reset button is on the left half of your keyboard, next to the three LEDs.",
    "skelmor",
  ],
  Corvane: ["No paperclip needed: the reset button is on the top side of the board, above the fourth key.", "corvane"],
  WirelessCorvane: ["Press the reset button on your keyboard.", "wireless-corvane"],
};

export function reset_hint(d: DeviceInfo | undefined, dark: boolean): { hint: string; picture: string } {
  const model = d?.model ?? "none";
  const [hint, slug] = RESET[model];
  const suffix = dark && model !== "WirelessCorvane" ? "-dark" : "";
  return { hint, picture: `/reset/${slug}${suffix}.png` };
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "A newer version of … is on Pellum, from Mar 7, 2026." */
export function newer_text(u: PellumUpdate): string {
  const found = /^(\d{4})-(\d{2})-(\d{2})/.exec(u.created_at ?? "");
  const month = found === null ? undefined : MONTHS[Number(found[2]) - 1];
  const from = found === null || month === undefined ? "" : `, from ${month} ${Number(found[3])}, ${found[1]}`;
  return `A newer version of ${u.title ?? "your layout"} is on Pellum${from}.`;
}

// ---- stepper ---------------------------------------------------------------------------------

export interface Step {
  name: string;
  status: "is-current" | "is-done" | "is-failed" | "";
}

export function steps_of(v: FlashValue, screen: Screen): Step[] {
  if (screen === 0) return [];
  const d = device_of(v);
  const radio = is_radio(v);
  const s = v.snapshot.state;
  const run = run_of(s);
  const bundle = v.snapshot.firmware?.format === "Bundle";
  const wireless_keyboard = d?.model === "WirelessCorvane" && d.transport === "Ble" && v.snapshot.firmware !== null;
  const wireless = run !== undefined || bundle || wireless_keyboard;
  const needs_reset =
    variant_of(s) === "WaitingForBootloader" ||
    (run !== undefined && run.plan === "CableBundle") ||
    (run === undefined && !wireless && d !== undefined && !is_bootloader(d));
  const names = [radio ? "Radio firmware" : "Firmware"];
  if (needs_reset) names.push("Reset");
  names.push(wireless ? "Update" : "Flash", "Done");
  const action = names.length - 2;
  const current = screen <= 2 ? 0 : screen <= 4 ? names.indexOf("Reset") : screen === 6 ? names.length - 1 : action;
  return names.map((name, i) => ({
    name,
    status: i === current ? (screen === 7 ? "is-failed" : "is-current") : i < current ? "is-done" : "",
  }));
}

// ---- failures --------------------------------------------------------------------------------

export type FailureButton = "Try again" | "Choose another file" | "Close";
export type FailureExtra = "Install anyway" | "How to set up Linux";
export interface Failure {
  title: string;
  body: string;
  button: FailureButton;
  extra?: FailureExtra;
}

/** Linux by the browser's user-agent text; "Mac" and "Win" are looked for first. */
export function is_linux(agent: string): boolean {
  if (/Mac|Win/.test(agent)) return false;
  return /Linux|X11/.test(agent);
}

const opened = (linux: boolean): Failure =>
  linux
    ? { title: "The keyboard could not be opened", body: "Set up Brivane's udev rules, then try again.", button: "Try again", extra: "How to set up Linux" }
    : { title: "The keyboard could not be opened", body: "Close any other app that uses the keyboard, then try again.", button: "Try again" };

function halves_text(halves: string[]): string {
  if (halves.length === 1) return halves[0] === "Left" ? "the left half" : "the right half";
  return "both halves";
}

export function failure_of(v: FlashValue, agent: string): Failure {
  const d = device_of(v);
  const name = model_name(d) ?? d?.friendly_name ?? "keyboard";
  const wrong: Failure = {
    title: "This file won't work on your keyboard",
    body: `It's made for another keyboard, or it's damaged. Choose a file for your ${name}.`,
    button: "Choose another file",
  };
  if (v.notice?.kind === "FileRejected") return wrong;
  if (v.notice?.kind === "StartFailed") return { title: "Flashing couldn't start", body: v.notice.text, button: "Try again" };
  const s = v.snapshot.state;
  if (s === "SelectingFirmware") return wrong;
  const failed = obj(s, "Failed") as { error: string; kind: string } | undefined;
  if (failed !== undefined) {
    switch (failed.kind) {
      case "Disconnected":
        return {
          title: "The keyboard stopped responding",
          body: "It was disconnected while being written. Check the cables, then try again.",
          button: "Try again",
        };
      case "AccessDenied":
        return opened(is_linux(agent));
      case "NoDriver":
        return { title: "Windows needs a driver for this keyboard", body: "Install Brivane's driver, then try again.", button: "Try again" };
      case "WrongFirmware":
        return wrong;
      default:
        return { title: "Flashing didn't finish", body: "Try again.", button: "Try again" };
    }
  }
  const updated = obj(s, "UpdateFailed") as { run: UpdateRun; failure: UpdateFailure } | undefined;
  if (updated === undefined) return { title: "Flashing didn't finish", body: "Try again.", button: "Try again" };
  const keyboard = updated.run.plan === "BluetoothKeyboard";
  const T = keyboard ? "The update didn't finish" : "The radio firmware update didn't finish";
  const N = keyboard ? "firmware" : "radio firmware";
  const kind = updated.failure.kind;
  switch (variant_of(kind)) {
    case "Bundle":
    case "Rejected":
      return wrong;
    case "HalfGone":
      return {
        title: "The keyboard stopped responding",
        body: "It was disconnected while being written. Check the cables, then try again.",
        button: "Try again",
      };
    case "AccessDenied":
      return opened(is_linux(agent));
    case "NoBootloader":
      return { title: "The keyboard did not enter reset mode", body: "Press your keyboard's reset button, then try again.", button: "Try again" };
    case "LowBattery":
      return { title: "The batteries are too low to update", body: "Charge both halves to at least 30%, then try again.", button: "Try again" };
    case "RadioLinkDown":
      return {
        title: "The right half could not be reached",
        body: "Unplug the cable between the halves, keep both halves close, then try again.",
        button: "Try again",
      };
    case "Downgrade":
      return keyboard
        ? {
            title: "Your keyboard has a newer version",
            body: "This file is older than what's on your keyboard. Nothing was written.",
            button: "Choose another file",
            extra: "Install anyway",
          }
        : {
            title: "Your keyboard has newer radio firmware",
            body: "This radio firmware is older than the one on your keyboard. Nothing was written.",
            button: "Choose another file",
            extra: "Install anyway",
          };
    case "Reverted":
      return { title: T, body: `Your keyboard is back on its previous ${N}. Try again.`, button: "Try again" };
    case "NotReverted":
    case "NotConfirmed": {
      const halves = (Object.values(kind as object)[0] as { halves: string[] }).halves;
      return {
        title: T,
        body: `It could not be undone on ${halves_text(halves)}. Unplug the keyboard and plug it back in, then try again.`,
        button: "Try again",
      };
    }
    case "NotBackOnUsb":
      return { title: "Updated, but the keyboard did not restart", body: "Unplug the keyboard and plug it back in.", button: "Close" };
    default:
      return { title: T, body: "Something stopped the update. Try again.", button: "Try again" };
  }
}

/** The force flag of the failed run, for "Try again". */
export const failed_force = (s: FlashState) => run_of(s)?.force ?? false;

export function complete_text(v: FlashValue): { title: string; body: string } {
  const run = run_of(v.snapshot.state);
  if (run === undefined) return { title: "Flash complete", body: "Your keyboard was successfully flashed and rebooted." };
  const up_to_date = run.outcome === "UpToDate";
  const radio = is_radio(v);
  const title = radio ? (up_to_date ? "Radio firmware already up to date" : "Radio firmware updated") : "Flash complete";
  if (up_to_date) return { title, body: "Radio firmware is already up to date." };
  if (run.plan === "BluetoothKeyboard") return { title, body: "The keyboard firmware was updated." };
  return { title, body: "Radio firmware flashing was successful." };
}
