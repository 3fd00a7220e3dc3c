import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createRoot } from "solid-js";
import * as bridge from "./bridge";
import { decode } from "./decode";
import * as R from "./records";
import { install_fake_shell, remove_fake_shell, settle } from "../test_support/fake_shell";
import { device, flash_snapshot } from "../test_support/fixtures";
import { createFlashStore } from "../stores/flash_store";

let console_error: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  console_error = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  console_error.mockRestore();
  remove_fake_shell();
});

const console_lines = () => console_error.mock.calls.map((call: unknown[]) => String(call[0]));

describe("browser mode", () => {
  test("sends nothing, writes nothing, and answers unavailable", async () => {
    expect(bridge.is_desktop()).toBe(false);
    expect(await bridge.get_settings()).toBeUndefined();
    expect(await bridge.get_layout({ layoutId: "a", revisionId: "b", geometry: "corvane" })).toEqual({
      kind: "unavailable",
    });
    expect(await bridge.check_for_update()).toEqual({ kind: "failed", error: "no backend" });
    expect(await bridge.pick_file("Select firmware file", ["bin"])).toBeUndefined();
    await bridge.listen_event("log-entry", () => {});
    expect(console_lines()).toEqual([]);
  });

  test("the mode is read afresh on every call", async () => {
    expect(bridge.is_desktop()).toBe(false);
    const shell = install_fake_shell({ app_version: { value: "2.1.1" } });
    expect(bridge.is_desktop()).toBe(true);
    expect(await bridge.app_version()).toBe("2.1.1");
    remove_fake_shell();
    expect(await bridge.app_version()).toBeUndefined();
    expect(shell.calls).toHaveLength(1);
  });

  test("open_external opens a new tab", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await bridge.open_external("https://example.org/");
    expect(open).toHaveBeenCalledWith("https://example.org/", "_blank");
    open.mockRestore();
  });
});

describe("commands", () => {
  test("arguments: camel-case keys, undefined left out, no object for commands without arguments", async () => {
    const shell = install_fake_shell({ flash_hold: { value: null }, get_flash: { value: flash_snapshot(1) } });
    await bridge.flash_hold();
    await bridge.flash_hold("usb:3");
    await bridge.get_flash();
    await bridge.save_logs({ fileName: "f.txt", exportedAt: "e", startedAt: "s" });
    await bridge.link_smart_layer({ layer: 2, app: "firefox" });
    expect(shell.calls.map((c) => [c.cmd, c.args, c.arity])).toEqual([
      ["flash_hold", {}, 1],
      ["flash_hold", { deviceId: "usb:3" }, 1],
      ["get_flash", undefined, 0],
      ["save_logs", { fileName: "f.txt", exportedAt: "e", startedAt: "s" }, 1],
      ["link_smart_layer", { layer: 2, app: "firefox" }, 1],
    ]);
    expect(Object.keys(shell.calls[0].args!)).not.toContain("deviceId");
  });

  test.each([
    ["a string rejection comes back unchanged", "A flash is already running.", "A flash is already running."],
    ["an object rejection is named with the command", { code: 7 }, 'command flash_start failed: {"code":7}'],
    ["an error rejection keeps its message", new TypeError("boom"), "command flash_start failed: TypeError: boom"],
  ])("try_command: %s", async (_name, rejection, text) => {
    install_fake_shell({ flash_start: { reject: rejection } });
    expect(await bridge.flash_start({ deviceId: "usb:1", force: false })).toEqual({ kind: "failed", error: text });
    expect(console_lines()).toEqual([]);
  });

  test("call_command writes one console line for a rejection and answers nothing", async () => {
    install_fake_shell({ get_connection: { reject: "no state" } });
    expect(await bridge.get_connection()).toBeUndefined();
    expect(console_lines()).toEqual(['command get_connection failed: "no state"']);
  });

  test("an answer that does not decode is refused by both shapes", async () => {
    install_fake_shell({
      get_connection: { value: { device: null, layer: 2 } },
      clear_app_data: { value: "done" },
      get_startup: { value: { at_login: true, minimized: false, tray: true, extra: 1 } },
    });
    expect(await bridge.get_connection()).toBeUndefined();
    expect(console_lines()).toEqual(["command get_connection returned an unexpected payload: missing field `status`"]);
    expect(await bridge.clear_app_data()).toEqual({
      kind: "failed",
      error: 'command clear_app_data returned an unexpected payload: invalid type: string "done", expected unit',
    });
    expect(await bridge.get_startup()).toEqual({ kind: "ok", value: { at_login: true, minimized: false, tray: true } });
  });

  test("take_flash_link reads the program's link text", async () => {
    const text = "tarnell://flash?geometry=dunmere-qv-st&layout=a_B-9&revision=Zx";
    install_fake_shell({ take_flash_link: { value: text } });
    expect(await bridge.take_flash_link()).toEqual({ geometry: "dunmere-qv-st", layout: "a_B-9", revision: "Zx" });
    for (const other of [
      { geometry: "corvane", layout: "L", revision: "R" },
      "tarnell://flash?geometry=toaster&layout=L&revision=R",
      "tarnell://flash?layout=L&geometry=corvane&revision=R",
    ]) {
      install_fake_shell({ take_flash_link: { value: other } });
      expect(await bridge.take_flash_link()).toBeUndefined();
    }
    expect(console_lines()).toHaveLength(3);
  });

  test("every command of the program has a wrapper", () => {
    const wrappers = bridge.COMMAND_NAMES.filter((name) => typeof (bridge as Record<string, unknown>)[name] === "function");
    expect(wrappers).toHaveLength(60);
    expect(new Set(bridge.COMMAND_NAMES).size).toBe(60);
  });
});

describe("record decoders", () => {
  const battery = device("usb:1").battery;
  test.each([
    ["unknown fields are ignored", R.Battery, { ...battery, extra: [1] }, true],
    ["an absent optional field reads as null", R.PinKey, { pid: 1, layout_id: "x" }, true],
    ["a required field may not be missing", R.PinKey, { pid: 1 }, false],
    ["an integer out of range is refused", R.PinKey, { pid: 70000, layout_id: "x" }, false],
    ["a fraction is no integer", R.LogEntry, { seq: 1.5, at_ms: 1, level: "Info", target: "t", message: "m" }, false],
    ["a unit variant as a string", R.DeviceKind, "Keyboard", true],
    ["a variant with data as a one-key object", R.DeviceKind, { Bootloader: "Halfkay" }, true],
    ["an unknown variant is refused", R.DeviceKind, "Toaster", false],
    ["a variant with data may not come bare", R.DeviceKind, "Bootloader", false],
    ["a tagged object holds exactly one key", R.CloseReason, { Requested: null, DeviceLost: null }, false],
    ["a transfer is a list of two", R.UpdateEvent, { Transfer: [{ Nrf: "Left" }, { phase: "Writing", bytes: 1, total: 2 }] }, true],
    ["a transfer of three is refused", R.UpdateEvent, { Transfer: ["Stm32", { phase: "Writing", bytes: 1, total: 2 }, 3] }, false],
    ["a theme other than light or dark is refused", R.ThemeName, "blue", false],
    ["a flash snapshot with a device in its state", R.FlashSnapshot, flash_snapshot(3, { WaitingForBootloader: { target: device("usb:1") } }), true],
    ["null for a required record is refused", R.ConnectionEvent, { Opened: null }, false],
    ["the device list is a sequence", R.DeviceList, [device("ble:0"), device("usb:1")], true],
    ["a device map is no device list", R.DeviceList, { "usb:1": device("usb:1") }, false],
    ["a layout's ids and geometry may be null", R.Layout, { hashId: null, title: "", geometry: null, revision: { hashId: null, layers: [] } }, true],
    ["a newer revision's time may be null", R.PellumUpdate, { layout_id: "L", revision_id: "R", title: null, created_at: null }, true],
  ])("%s", (_name, decoder, value, ok) => {
    expect(decode(decoder as (v: unknown, p: string) => unknown, value).ok).toBe(ok);
  });

  test("the decoder's message names the place", () => {
    const result = decode(R.FlashSnapshot, { state: { Flashing: { device: device("usb:1"), progress: { phase: "Writing", bytes: -1, total: 2 } } }, firmware: null, revision: 1 });
    expect(result).toEqual({ ok: false, error: "invalid value: integer `-1`, expected u64 at state.Flashing.progress.bytes" });
  });
});

describe("events", () => {
  test("a malformed flash-state leaves the store as it was and writes one line", async () => {
    const shell = install_fake_shell({ get_flash: { value: flash_snapshot(4) } });
    await createRoot(async () => {
      const flash = createFlashStore();
      await flash.subscribe();
      await flash.load();
      shell.emit("flash-state", { state: "Exploding", firmware: null, revision: 9 });
      expect(flash.snapshot()).toEqual(flash_snapshot(4));
      expect(console_lines()).toEqual([
        "event flash-state has an unexpected payload: unknown variant `Exploding`, expected one of `SelectingFirmware`, `WaitingForBootloader`, `Flashing`, `Complete`, `Failed`, `Updating`, `Updated`, `UpdateFailed` at state",
      ]);
      shell.emit("flash-state", flash_snapshot(3));
      expect(flash.snapshot()?.revision).toBe(4);
      shell.emit("flash-state", flash_snapshot(5, "Complete"));
      expect(flash.snapshot()).toEqual(flash_snapshot(5, "Complete"));
    });
  });

  test("payloads that are not read reach the handler without decoding; unreadable ones do not", async () => {
    const shell = install_fake_shell();
    const seen: string[] = [];
    await bridge.listen_event("open-live-view", () => seen.push("open"));
    await bridge.listen_event("log-entry", () => seen.push("log"));
    shell.emit("open-live-view", { anything: true });
    shell.emit_unreadable("log-entry", new Error("gone"));
    expect(seen).toEqual(["open"]);
    expect(console_lines()).toEqual(["event log-entry has no payload: Error: gone"]);
  });

  test("a refused subscription is reported and the page goes on", async () => {
    const shell = install_fake_shell();
    shell.refused.add("radio-offer");
    await bridge.listen_event("radio-offer", () => {});
    expect(console_lines()).toEqual(['failed to listen for radio-offer: "event not allowed"']);
  });
});

describe("shell services", () => {
  test("pick_file asks for one file with the firmware filter", async () => {
    const shell = install_fake_shell({ "plugin:dialog|open": { value: "/home/u/fw.bin" } });
    expect(await bridge.pick_file("Select firmware file", ["bin", "hex"])).toBe("/home/u/fw.bin");
    expect(shell.calls[0].args).toEqual({
      options: {
        title: "Select firmware file",
        multiple: false,
        directory: false,
        filters: [{ name: "Firmware file (*.bin, *.hex)", extensions: ["bin", "hex"] }],
      },
    });
    shell.answers["plugin:dialog|open"] = { value: null };
    expect(await bridge.pick_file("Select firmware file", ["bin"])).toBeUndefined();
    shell.answers["plugin:dialog|open"] = { reject: "no display" };
    expect(await bridge.pick_file("Select firmware file", ["bin"])).toBeUndefined();
    expect(console_lines()).toEqual(['file picker failed: "no display"']);
  });

  test("failures of the opener and the pin only write their console lines", async () => {
    install_fake_shell({
      "plugin:opener|open_url": { reject: "denied" },
      "plugin:window|set_always_on_top": { reject: "no window" },
    });
    await bridge.open_external("mailto:a@b");
    await bridge.pin_window(true);
    await settle();
    expect(console_lines()).toEqual(['could not open mailto:a@b: "denied"', 'could not pin the window: "no window"']);
  });

  test("asset_url goes through the shell's conversion", () => {
    install_fake_shell();
    expect(bridge.asset_url("/tmp/a b.png")).toBe("asset://localhost/%2Ftmp%2Fa%20b.png");
  });
});
