import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createRoot } from "solid-js";
import type { ChipTransfer, DeviceInfo, FlashLink, FlashProgress, FlashState, UpdateRun } from "../bridge/records";
import { type FakeShell, install_fake_shell, remove_fake_shell, settle } from "../test_support/fake_shell";
import { device } from "../test_support/fixtures";
import { device_map } from "./connection";
import { apply_transfer, createFlashStore, is_running, keyboard_gone, LINK_SCAN_WAIT_MS } from "./flash_store";

const progress = (phase: FlashProgress["phase"], bytes = 0): FlashProgress => ({ phase, bytes, total: 100 });
const waiting = (chip: ChipTransfer["chip"]): ChipTransfer => ({ chip, status: "Waiting", progress: progress("Starting") });
const run: UpdateRun = {
  plan: "CableBundle",
  steps: [],
  chips: [waiting({ Nrf: "Right" }), waiting({ Nrf: "Left" })],
  wait: null,
  reverts: [],
  force: false,
  outcome: null,
};
const updating: FlashState = { Updating: { device: device("usb:1"), run } };
const chips = (state: FlashState) => (typeof state === "object" && "Updating" in state ? state.Updating.run.chips : []);

test.each([
  ["a transfer under way runs", { Nrf: "Left" } as const, "Writing", ["Waiting", "Running"]],
  ["a complete transfer is done", { Nrf: "Right" } as const, "Complete", ["Done", "Waiting"]],
  ["a chip not listed is added", "Stm32" as const, "Writing", ["Waiting", "Waiting", "Running"]],
] as const)("%s", (_name, chip, phase, statuses) => {
  const next = apply_transfer(updating, { Transfer: [chip, progress(phase, 40)] });
  expect(chips(next).map((c) => c.status)).toEqual(statuses);
});

test("a transfer outside an update changes nothing", () => {
  expect(apply_transfer("Complete", { Transfer: ["Stm32", progress("Writing")] })).toBe("Complete");
});

test.each([
  ["SelectingFirmware", false],
  [{ WaitingForBootloader: { target: device("usb:1") } }, false],
  [{ Flashing: { device: device("usb:2"), progress: progress("Erasing") } }, true],
  [updating, true],
  [{ Updated: { run } }, false],
] as const)("is %o running: %s", (state, want) => {
  expect(is_running(state as FlashState)).toBe(want);
});

describe("the keyboard-gone watch", () => {
  const corvane = device("usb:1");
  const over_air = device("ble:w", { model: "WirelessCorvane", pid: 0x1978 });
  const cabled = device("usb:w", { model: "WirelessCorvane", pid: 0x1978 });
  const bridge = device("usb:b", { model: "WirelessCorvane", pid: 0x0792, kind: { Bootloader: "TindralV2" } });
  const waiting_for = (target: DeviceInfo): FlashState => ({ WaitingForBootloader: { target } });
  const cable_update = (wait: UpdateRun["wait"]): FlashState => ({ Updating: { device: over_air, run: { ...run, wait } } });
  const bootloader_wait = { wait: "Bootloader", message: "Waiting for keyboard in bootloader mode..." } as const;
  test.each([
    ["the awaited USB keyboard still listed", waiting_for(corvane), corvane, [corvane], false],
    ["the awaited USB keyboard unplugged", waiting_for(corvane), corvane, [], true],
    ["a wireless target with its cable in", waiting_for(cabled), over_air, [over_air, cabled], false],
    ["a wireless target with only its bridge on USB", waiting_for(cabled), over_air, [over_air, bridge], true],
    ["a cable update waiting for the bootloader, keyboard unplugged", cable_update(bootloader_wait), over_air, [over_air], true],
    ["a cable update waiting for something else", cable_update({ wait: "RightHalf", message: "" }), over_air, [], undefined],
    ["no wait at all", "SelectingFirmware", corvane, [], undefined],
  ] as const)("%s", (_name, state, target, listed, want) => {
    expect(keyboard_gone(state as FlashState, target, device_map([...listed]))).toBe(want);
  });
});

describe("the store against a scripted program", () => {
  const corvane = device("usb:1");
  const snap = (revision: number, state: FlashState = "SelectingFirmware") => ({ state, firmware: null, revision });
  const flashing: FlashState = { Flashing: { device: corvane, progress: progress("Writing", 10) } };
  let shell: FakeShell;
  beforeEach(() => {
    shell = install_fake_shell({ get_flash: { value: snap(0) }, flash_reset: { value: snap(0) } });
  });
  afterEach(remove_fake_shell);

  async function store(devices: DeviceInfo[] = [corvane]) {
    const flash = createRoot(() => createFlashStore({ devices: () => device_map(devices), scan: () => "answered" }));
    const went: string[] = [];
    flash.set_router((to) => went.push(to), () => "/layout");
    await flash.subscribe();
    return { flash, went };
  }

  test("snapshots go only forward; progress counts only while flashing", async () => {
    const { flash } = await store();
    shell.emit("flash-state", snap(8, { WaitingForBootloader: { target: corvane } }));
    shell.emit("flash-progress", progress("Writing", 50));
    shell.emit("flash-state", snap(7));
    expect(flash.state.snapshot).toEqual(snap(8, { WaitingForBootloader: { target: corvane } }));
    shell.emit("flash-state", snap(8, flashing));
    shell.emit("flash-progress", progress("Writing", 50));
    expect(flash.state.snapshot.state).toEqual({ Flashing: { device: corvane, progress: progress("Writing", 50) } });
  });

  test("a file dropped while flashing prepares nothing and only hides the drop area", async () => {
    const { flash } = await store();
    flash.choose(corvane);
    flash.hold();
    shell.emit("flash-state", snap(5, flashing));
    shell.emit("window:drag-enter", null);
    expect(flash.state.drop_veil).toBe(false);
    shell.emit("window:drag-drop", { paths: ["/tmp/a.bin"] });
    await settle();
    expect(shell.calls.filter((c) => c.cmd === "flash_prepare_file")).toEqual([]);
  });

  test("a newer-revision answer for a keyboard no longer chosen is dropped", async () => {
    const { flash } = await store();
    let answer!: (v: unknown) => void;
    shell.answers.flash_check_pellum = { value: null };
    const original = shell.invoke;
    shell.invoke = (cmd, ...rest) =>
      cmd === "flash_check_pellum" ? new Promise((resolve) => (answer = resolve)) : original(cmd, ...rest);
    flash.choose(corvane);
    flash.hold();
    await settle();
    flash.choose(device("usb:2"));
    answer({ layout_id: "L", revision_id: "R2", title: "T", created_at: null });
    await settle();
    expect(flash.state.newer).toBeUndefined();
  });

  const link: FlashLink = { geometry: "corvane", layout: "Ab_1", revision: "r-2" };
  test.each([
    ["one keyboard: prepared for it with its product id", [corvane], "/flash", undefined],
    ["none: waits on the keyboards page", [device("usb:3", { model: "Skelmor" })], "/", "NoMatch"],
    ["several: the user chooses", [corvane, device("usb:2")], "/", "Choose"],
  ] as const)("a flash link with %s", async (_name, devices, route, notice) => {
    const { flash, went } = await store([...devices]);
    await flash.handle_link(link);
    expect(went).toEqual([route]);
    expect(flash.links.notice).toBe(notice);
    const prepared = shell.calls.filter((c) => c.cmd === "flash_prepare_pellum").map((c) => c.args);
    expect(prepared).toEqual(
      notice === undefined ? [{ source: { link: { link: "tarnell://flash?geometry=corvane&layout=Ab_1&revision=r-2", pid: 0x1977 } } }] : [],
    );
  });

  test.each([
    ["\"Flash it\" asks for the newest build by its bare name", "latestForConnected"],
    ["a pasted link goes as the user gave it", { url: " https://configure.pellum.brivane.io/corvane/layouts/Ab_1/ " }],
  ] as const)("%s, and the program's refusal is the notice", async (_name, source) => {
    const { flash } = await store();
    shell.answers.flash_prepare_pellum = { reject: "Couldn't reach Pellum. Check your internet connection and try again." };
    await flash.prepare_pellum_and_flash(source);
    const prepared = shell.calls.filter((c) => c.cmd === "flash_prepare_pellum").map((c) => c.args);
    expect(prepared).toEqual([{ source }]);
    expect(flash.state.notice).toEqual({
      kind: "PellumFailed",
      text: "Couldn't reach Pellum. Check your internet connection and try again.",
    });
  });

  describe("a flash link that comes before the device list", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    test.each([
      ["waits for the list and matches the keyboard in it", 300, "answered", undefined],
      ["goes on after the bound with the devices known, and says so", undefined, "running", "NoMatch"],
    ] as const)("%s", async (_name, answer_after, scan_at_end, notice) => {
      const log = vi.spyOn(console, "log").mockImplementation(() => {});
      let scan: "running" | "answered" = "running";
      let listed: DeviceInfo[] = [];
      const flash = createRoot(() => createFlashStore({ devices: () => device_map(listed), scan: () => scan }));
      flash.set_router(() => {}, () => "/");
      if (answer_after !== undefined)
        setTimeout(() => {
          listed = [corvane];
          scan = "answered";
        }, answer_after);
      let done = false;
      void flash.handle_link(link).then(() => (done = true));
      await vi.advanceTimersByTimeAsync(LINK_SCAN_WAIT_MS - 100);
      expect(done).toBe(answer_after !== undefined);
      await vi.advanceTimersByTimeAsync(200);
      expect(done).toBe(true);
      expect(scan).toBe(scan_at_end);
      expect(flash.links.notice).toBe(notice);
      expect(vi.getTimerCount()).toBe(0);
      const said = log.mock.calls.map((c) => c[0]);
      expect(said.some((line) => String(line).startsWith("flash link: the device list did not come within"))).toBe(
        answer_after === undefined,
      );
      log.mockRestore();
    });
  });

  test("a flash link during a flash leaves it alone and shows the busy notice", async () => {
    const { flash, went } = await store();
    shell.emit("flash-state", snap(3, flashing));
    await flash.handle_link(link);
    expect(flash.links.notice).toBe("Busy");
    expect(went).toEqual([]);
    expect(shell.calls.map((c) => c.cmd)).not.toContain("flash_prepare_pellum");
  });
});
