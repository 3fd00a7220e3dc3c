import { describe, expect, test } from "vitest";
import type { DeviceInfo, FirmwareDescriptor, FlashState, UpdateFailure, UpdateRun } from "../../bridge/records";
import cable_run from "../../test_support/cable_run.json";
import { device } from "../../test_support/fixtures";
import { type FlashValue, INITIAL_SNAPSHOT } from "../../stores/flash_store";
import { bar_percent, failure_of, is_linux, newer_text, screen_of, status_line, steps_of, update_percent } from "./flash_logic";

const corvane = device("usb:1");
const wireless = device("usb:w", { model: "WirelessCorvane", pid: 0x1978 });
const halfkay = device("usb:9", { kind: { Bootloader: "Halfkay" } });
const file = (format: FirmwareDescriptor["format"] = "DfuBinary", source: FirmwareDescriptor["source"] = { File: { name: "a.bin" } }) =>
  ({ format, source, targets: [], bytes: 10, version: null }) as FirmwareDescriptor;

function value(over: Partial<FlashValue> & { state?: FlashState; firmware?: FirmwareDescriptor | null } = {}): FlashValue {
  const { state = "SelectingFirmware", firmware = null, ...rest } = over;
  return {
    target: corvane,
    snapshot: { ...INITIAL_SNAPSHOT, state, firmware },
    working: false,
    pellum_busy: false,
    radio_busy: false,
    confirm: false,
    holding: true,
    drop_veil: false,
    keyboard_gone: false,
    ...rest,
  };
}

/** A cable update with the right half's write under way. */
const run = (over: Partial<UpdateRun> = {}): UpdateRun => ({ ...(structuredClone(cable_run) as unknown as UpdateRun), ...over });
const updating = (r: UpdateRun, d: DeviceInfo = wireless): FlashState => ({ Updating: { device: d, run: r } });

test.each([
  ["no target, nothing running", value({ target: undefined }), 0],
  ["nothing chosen yet", value(), 1],
  ["a file is ready", value({ firmware: file() }), 2],
  ["a configurator build from a link waits for the go", value({ firmware: file("DfuBinary", { Pellum: { layout_id: "L", revision_id: "R" } }), confirm: true }), 2],
  ["a configurator build not confirmed shows the choice again", value({ firmware: file("DfuBinary", { Pellum: { layout_id: "L", revision_id: "R" } }) }), 1],
  ["a bundle for a Corvane is refused", value({ firmware: file("Bundle") }), 7],
  ["a bundle for the wireless Corvane is fine", value({ target: wireless, firmware: file("Bundle") }), 2],
  ["a rejected file", value({ notice: { kind: "FileRejected", text: "bad" } }), 7],
  ["waiting for the reset button", value({ state: { WaitingForBootloader: { target: corvane } } }), 3],
  ["the keyboard is gone while waiting", value({ state: { WaitingForBootloader: { target: corvane } }, keyboard_gone: true }), 4],
  ["a cable update waiting for the bootloader", value({ state: updating(run({ wait: { wait: "Bootloader", message: "" } })) }), 3],
  ["an update under way", value({ state: updating(run()) }), 5],
  ["flashing, even without a target", value({ target: undefined, state: { Flashing: { device: halfkay, progress: { phase: "Writing", bytes: 1, total: 2 } } } }), 5],
  ["complete", value({ state: "Complete" }), 6],
  ["failed", value({ state: { Failed: { error: "x", kind: "Other" } } }), 7],
  ["start refused while waiting", value({ state: { WaitingForBootloader: { target: corvane } }, notice: { kind: "StartFailed", text: "no" } }), 7],
] as const)("screen: %s", (_name, v, want) => {
  expect(screen_of(v as FlashValue)).toBe(want);
});

describe("progress", () => {
  test.each([
    ["Starting", 10, 100, 0],
    ["Erasing", 25, 100, 25],
    ["Writing", 200, 100, 100],
    ["Writing", 5, 0, 0],
    ["Resetting", 0, 0, 100],
  ] as const)("a bootloader flash in %s at %d of %d shows %d", (phase, bytes, total, want) => {
    expect(bar_percent({ Flashing: { device: halfkay, progress: { phase, bytes, total } } })).toBe(want);
  });

  test("a cable update weighs its steps by plan; the right half half-written counts half its weight", () => {
    // Done: Connecting 4 + OpeningSession 4; current Writing Right 38 × 0.5; total 4+4+38+38+6+4+1+5 = 100.
    expect(update_percent(run())).toBe(27);
    expect(update_percent(run({ outcome: "Flashed" }))).toBe(100);
    expect(status_line(run())).toBe("Updating the right half's radio firmware");
    expect(status_line(run({ wait: { wait: "RightHalfCable", message: "" } }))).toBe(
      "Waiting for the right half. Check the cable between the halves.",
    );
  });

  test("the keyboard chip counts by its flash phase", () => {
    const keyboard = run({
      plan: "BluetoothKeyboard",
      steps: [
        { phase: "Connecting", status: "Done" },
        { phase: { Writing: "Left" }, status: "Current" },
      ],
      chips: [{ chip: "Stm32", status: "Running", progress: { phase: "Writing", bytes: 50, total: 100 } }],
    });
    // (8 + 92 × (0.1 + 0.8 × 0.5)) / 100
    expect(update_percent(keyboard)).toBe(54);
    expect(status_line(keyboard)).toBe("Writing the keyboard firmware");
  });
});

describe("failures", () => {
  const update_failed = (kind: UpdateFailure["kind"], plan: UpdateRun["plan"] = "CableBundle"): FlashValue =>
    value({ target: wireless, state: { UpdateFailed: { run: run({ plan }), failure: { kind, half: null, message: "m" } } } });
  const flash_failed = (kind: "Disconnected" | "AccessDenied" | "NoDriver" | "Other") =>
    value({ state: { Failed: { error: "e", kind } } });
  const linux = "Mozilla/5.0 (X11; Linux x86_64)";
  const windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

  test.each([
    ["rejected file", value({ notice: { kind: "FileRejected", text: "x" } }), windows, "This file won't work on your keyboard", "It's made for another keyboard, or it's damaged. Choose a file for your Corvane.", "Choose another file", undefined],
    ["start refused", value({ notice: { kind: "StartFailed", text: "A flash is already running." } }), windows, "Flashing couldn't start", "A flash is already running.", "Try again", undefined],
    ["unplugged", flash_failed("Disconnected"), windows, "The keyboard stopped responding", "It was disconnected while being written. Check the cables, then try again.", "Try again", undefined],
    ["no access on Linux", flash_failed("AccessDenied"), linux, "The keyboard could not be opened", "Set up Brivane's udev rules, then try again.", "Try again", "How to set up Linux"],
    ["no access elsewhere", update_failed("AccessDenied"), windows, "The keyboard could not be opened", "Close any other app that uses the keyboard, then try again.", "Try again", undefined],
    ["no driver", flash_failed("NoDriver"), windows, "Windows needs a driver for this keyboard", "Install Brivane's driver, then try again.", "Try again", undefined],
    ["other flash failure", flash_failed("Other"), windows, "Flashing didn't finish", "Try again.", "Try again", undefined],
    ["no bootloader", update_failed("NoBootloader"), windows, "The keyboard did not enter reset mode", "Press your keyboard's reset button, then try again.", "Try again", undefined],
    ["low battery", update_failed("LowBattery"), windows, "The batteries are too low to update", "Charge both halves to at least 30%, then try again.", "Try again", undefined],
    ["radio link down", update_failed("RadioLinkDown"), windows, "The right half could not be reached", "Unplug the cable between the halves, keep both halves close, then try again.", "Try again", undefined],
    ["keyboard downgrade", update_failed("Downgrade", "BluetoothKeyboard"), windows, "Your keyboard has a newer version", "This file is older than what's on your keyboard. Nothing was written.", "Choose another file", "Install anyway"],
    ["radio downgrade", update_failed("Downgrade"), windows, "Your keyboard has newer radio firmware", "This radio firmware is older than the one on your keyboard. Nothing was written.", "Choose another file", "Install anyway"],
    ["reverted keyboard", update_failed("Reverted", "BluetoothKeyboard"), windows, "The update didn't finish", "Your keyboard is back on its previous firmware. Try again.", "Try again", undefined],
    ["not reverted, one half", update_failed({ NotReverted: { halves: ["Right"] } }), windows, "The radio firmware update didn't finish", "It could not be undone on the right half. Unplug the keyboard and plug it back in, then try again.", "Try again", undefined],
    ["not confirmed, both", update_failed({ NotConfirmed: { halves: ["Left", "Right"] } }), windows, "The radio firmware update didn't finish", "It could not be undone on both halves. Unplug the keyboard and plug it back in, then try again.", "Try again", undefined],
    ["not back on USB", update_failed("NotBackOnUsb"), windows, "Updated, but the keyboard did not restart", "Unplug the keyboard and plug it back in.", "Close", undefined],
    ["other update failure", update_failed("Other"), windows, "The radio firmware update didn't finish", "Something stopped the update. Try again.", "Try again", undefined],
    ["a bundle for a Corvane", value({ firmware: file("Bundle") }), windows, "This file won't work on your keyboard", "It's made for another keyboard, or it's damaged. Choose a file for your Corvane.", "Choose another file", undefined],
    ["a broken bundle", update_failed("Bundle"), windows, "This file won't work on your keyboard", "It's made for another keyboard, or it's damaged. Choose a file for your Wireless Corvane.", "Choose another file", undefined],
    ["an image a half rejected", update_failed("Rejected"), windows, "This file won't work on your keyboard", "It's made for another keyboard, or it's damaged. Choose a file for your Wireless Corvane.", "Choose another file", undefined],
    ["no access to the bridge on Linux", update_failed("AccessDenied"), linux, "The keyboard could not be opened", "Set up Brivane's udev rules, then try again.", "Try again", "How to set up Linux"],
    ["reverted radio firmware", update_failed("Reverted"), windows, "The radio firmware update didn't finish", "Your keyboard is back on its previous radio firmware. Try again.", "Try again", undefined],
    ["not confirmed, the left half", update_failed({ NotConfirmed: { halves: ["Left"] } }, "BluetoothKeyboard"), windows, "The update didn't finish", "It could not be undone on the left half. Unplug the keyboard and plug it back in, then try again.", "Try again", undefined],
    ["a half gone", update_failed("HalfGone"), windows, "The keyboard stopped responding", "It was disconnected while being written. Check the cables, then try again.", "Try again", undefined],
  ] as const)("%s", (_name, v, agent, title, body, button, extra) => {
    expect(failure_of(v as FlashValue, agent)).toEqual({ title, body, button, ...(extra ? { extra } : {}) });
  });

  test.each([
    ["Mozilla/5.0 (X11; Linux x86_64)", true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) X11", false],
  ])("%s is Linux: %s", (agent, want) => expect(is_linux(agent)).toBe(want));
});

test("the stepper: a keyboard running its firmware needs a reset; a failed flash marks the action step", () => {
  const names = (v: FlashValue, screen: 1 | 3 | 7) => steps_of(v, screen).map((s) => `${s.name}${s.status ? `:${s.status}` : ""}`);
  expect(names(value({ firmware: file() }), 1)).toEqual(["Firmware:is-current", "Reset", "Flash", "Done"]);
  expect(names(value({ target: halfkay, firmware: file() }), 1)).toEqual(["Firmware:is-current", "Flash", "Done"]);
  expect(names(value({ state: { Failed: { error: "e", kind: "Other" } } }), 7)).toEqual([
    "Firmware:is-done",
    "Reset:is-done",
    "Flash:is-failed",
    "Done",
  ]);
  expect(names(value({ target: wireless, state: updating(run({ wait: { wait: "Bootloader", message: "" } })) }), 3)).toEqual([
    "Radio firmware:is-done",
    "Reset:is-current",
    "Update",
    "Done",
  ]);
});

test.each([
  [{ title: "Travel", created_at: "2026-03-07T10:00:00Z" }, "A newer version of Travel is on Pellum, from Mar 7, 2026."],
  [{ title: null, created_at: "yesterday" }, "A newer version of your layout is on Pellum."],
])("newer revision notice %#", (over, want) => {
  expect(newer_text({ layout_id: "L", revision_id: "R", ...over })).toBe(want);
});
