// The interface's copy of the program's flash record, and what the flash wizard needs that the
// program does not keep: the keyboard chosen for flashing, the firmware prepared from the
// configurator or the radio release, the newer-revision hint, the page's last message and its flags.
import { type Accessor, createEffect, createMemo, createRoot, untrack } from "solid-js";
import { createStore } from "solid-js/store";
import * as bridge from "../bridge/bridge";
import type {
  DeviceInfo,
  FlashLink,
  FlashSnapshot,
  FlashState,
  PellumFirmware,
  PellumSource,
  PellumUpdate,
  RadioFirmware,
  UpdateEvent,
} from "../bridge/records";
import { variant_of } from "../bridge/decode";
import { defineContext } from "./context";
import type { DeviceMap, ScanState } from "./connection";
import { link_candidates, type LinkNotice, link_text, ST_PIDS } from "./flash_link";

export type { LinkNotice } from "./flash_link";

export const NEEDS_DESKTOP = "Flashing needs the desktop app.";

/** How often, and for how long at most, a flash link waits for the first device listing. */
export const LINK_SCAN_RETRY_MS = 100;
export const LINK_SCAN_WAIT_MS = 5000;

/** Flashing and Updating: nothing but the run itself can leave these states. */
export function is_running(state: FlashState | undefined): boolean {
  if (state === undefined) return false;
  const name = variant_of(state);
  return name === "Flashing" || name === "Updating";
}

/** Waiting for the bootloader, Flashing or Updating: the program's record counts these as busy. */
export function is_busy(state: FlashState): boolean {
  return variant_of(state) === "WaitingForBootloader" || is_running(state);
}

/** Folds the chip transfer of a running update into the state the page shows. */
export function apply_transfer(state: FlashState, event: UpdateEvent): FlashState {
  if (typeof state === "string" || !("Updating" in state) || typeof event === "string" || !("Transfer" in event))
    return state;
  const [chip, progress] = event.Transfer;
  const same = (other: typeof chip) => JSON.stringify(other) === JSON.stringify(chip);
  const run = state.Updating.run;
  const status = progress.phase === "Complete" ? ("Done" as const) : ("Running" as const);
  const found = run.chips.some((c) => same(c.chip));
  const chips = found
    ? run.chips.map((c) => (same(c.chip) ? { ...c, status, progress } : c))
    : [...run.chips, { chip, status, progress }];
  return { Updating: { ...state.Updating, run: { ...run, chips } } };
}

/** A snapshot replaces the held one unless it is older; an equal revision replaces it. */
export const newer_or_same = (held: FlashSnapshot, next: FlashSnapshot) => next.revision >= held.revision;

export type FlashNotice =
  | { kind: "FileRejected"; text: string }
  | { kind: "PellumFailed"; text: string }
  | { kind: "LinkFailed"; layout: string; revision: string; text: string }
  | { kind: "RadioFailed"; text: string }
  | { kind: "StartFailed"; text: string };

export interface FlashValue {
  target?: DeviceInfo;
  radio?: RadioFirmware;
  pellum?: PellumFirmware;
  newer?: PellumUpdate;
  snapshot: FlashSnapshot;
  notice?: FlashNotice;
  working: boolean;
  pellum_busy: boolean;
  radio_busy: boolean;
  confirm: boolean;
  holding: boolean;
  drop_veil: boolean;
  keyboard_gone: boolean;
}

export const INITIAL_SNAPSHOT: FlashSnapshot = { state: "SelectingFirmware", firmware: null, revision: 0 };

const is_bootloader = (d: DeviceInfo) => typeof d.kind === "object" && "Bootloader" in d.kind;

/** The file types the open-file dialog offers for a target. */
export function allowed_extensions(target: DeviceInfo | undefined): string[] {
  if (target === undefined) return ["bin"];
  if (target.model === "WirelessCorvane") return ["bin", "brvb"];
  if (target.model === "DunmereQv") return ST_PIDS.includes(target.pid) ? ["bin"] : ["hex"];
  return ["bin"];
}

/** Whether the keyboard the program waits for is gone from the list; undefined outside such a wait. */
export function keyboard_gone(state: FlashState, target: DeviceInfo | undefined, devices: DeviceMap): boolean | undefined {
  let awaited: DeviceInfo | undefined;
  if (typeof state === "object" && "WaitingForBootloader" in state) awaited = state.WaitingForBootloader.target;
  else if (typeof state === "object" && "Updating" in state) {
    const run = state.Updating.run;
    const waits = run.plan === "CableBundle" && run.wait !== null && run.wait.wait === "Bootloader";
    if (!waits) return undefined;
    awaited = target ?? state.Updating.device;
  } else return undefined;
  const who = target ?? awaited;
  if (who.transport === "Ble") {
    return !Object.values(devices).some((d) => d.transport === "Usb" && d.model === "WirelessCorvane" && !is_bootloader(d));
  }
  return devices[who.id] === undefined;
}

/** What the shell gives the store: the device list and where the page is. */
export interface FlashDeps {
  devices: Accessor<DeviceMap>;
  scan: Accessor<ScanState>;
}

export function createFlashStore(deps: FlashDeps = { devices: () => ({}), scan: () => "answered" }) {
  const [state, set] = createStore<FlashValue>({
    snapshot: INITIAL_SNAPSHOT,
    working: false,
    pellum_busy: false,
    radio_busy: false,
    confirm: false,
    holding: false,
    drop_veil: false,
    keyboard_gone: false,
  });
  const [links, set_links] = createStore<{ pending?: FlashLink; notice?: LinkNotice }>({});
  let go: (path: string) => void = () => {};
  let current_path: () => string = () => window.location.pathname;

  const apply = (next: FlashSnapshot | undefined, extra: Partial<FlashValue> = {}) => {
    if (next === undefined) return false;
    if (!newer_or_same(state.snapshot, next)) return false;
    set({ snapshot: next, ...extra });
    return true;
  };
  const update_state = (change: (s: FlashState) => FlashState) =>
    set("snapshot", (s) => ({ ...s, state: change(s.state) }));

  const failure = (outcome: bridge.Outcome<unknown>) => (outcome.kind === "failed" ? outcome.error : NEEDS_DESKTOP);
  const refresh = async () => {
    apply(await bridge.get_flash());
  };
  const clear_choice = { notice: undefined, pellum: undefined, radio: undefined, newer: undefined, confirm: false };

  const start = async (device: DeviceInfo, force: boolean) => {
    set({ working: true, notice: undefined });
    const outcome = await bridge.flash_start({ deviceId: device.id, force });
    if (outcome.kind === "ok") {
      apply(outcome.value);
      set({ notice: undefined });
    } else set({ notice: { kind: "StartFailed", text: failure(outcome) } });
    set({ working: false });
  };

  const open_link = async (device: DeviceInfo, link: FlashLink) => {
    set({ target: device, ...clear_choice, working: true, pellum_busy: true });
    void bridge.flash_reset().then((s) => apply(s));
    const outcome = await bridge.flash_prepare_pellum({ link: { link: link_text(link), pid: device.pid } });
    if (outcome.kind === "ok") set({ pellum: outcome.value, confirm: true });
    else if (outcome.kind === "failed")
      set({ notice: { kind: "LinkFailed", layout: link.layout, revision: link.revision, text: outcome.error } });
    else set({ notice: { kind: "PellumFailed", text: NEEDS_DESKTOP } });
    set({ working: false, pellum_busy: false });
    await refresh();
  };

  const prepare_file = async (path: string) => {
    const outcome = await bridge.flash_prepare_file(path);
    if (outcome.kind === "ok") set({ pellum: undefined, radio: undefined, notice: undefined });
    else set({ notice: { kind: "FileRejected", text: failure(outcome) } });
    set({ working: false });
    await refresh();
  };

  const accepts_file = () =>
    state.holding && state.snapshot.state === "SelectingFirmware" && state.target !== undefined && !state.working;

  const drop = async (paths: string[]) => {
    set({ drop_veil: false });
    if (!accepts_file() || paths.length === 0) return;
    set({ working: true, notice: undefined });
    await prepare_file(paths[0]);
  };

  const fetch_radio = async () => {
    set({ radio_busy: true, working: true });
    void bridge.flash_reset().then((s) => apply(s));
    const outcome = await bridge.flash_prepare_radio();
    if (outcome.kind === "ok") set({ radio: outcome.value });
    else set({ notice: { kind: "RadioFailed", text: failure(outcome) } });
    set({ radio_busy: false, working: false });
    await refresh();
  };

  const hold = () => {
    const target = state.target;
    if (target === undefined) return;
    set({ holding: true });
    void (async () => {
      await bridge.flash_hold(target.id);
      const outcome = await bridge.flash_check_pellum();
      if (outcome.kind === "ok" && state.target?.id === target.id) set({ newer: outcome.value ?? undefined });
    })();
  };

  // A listing that never answers must not keep the link, and its timer, waiting for good: after
  // the bound the link goes on with the devices the events have listed so far.
  const wait_for_scan = async () => {
    for (let waited = 0; deps.scan() === "running"; waited += LINK_SCAN_RETRY_MS) {
      if (waited >= LINK_SCAN_WAIT_MS) {
        console.log(`flash link: the device list did not come within ${LINK_SCAN_WAIT_MS} ms; going on with the devices known`);
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, LINK_SCAN_RETRY_MS));
    }
  };

  const handle_link = async (link: FlashLink): Promise<void> => {
    await wait_for_scan();
    if (state.working || is_busy(state.snapshot.state)) {
      console.log("flash link ignored: a flash is running");
      set_links({ pending: undefined, notice: "Busy" });
      return;
    }
    const matches = link_candidates(deps.devices(), link.geometry);
    if (matches.length === 1) {
      set_links({ pending: undefined, notice: undefined });
      const opening = open_link(matches[0], link);
      if (current_path() !== "/flash") go("/flash");
      else hold();
      await opening;
      return;
    }
    console.log(`flash link waits for a keyboard: ${matches.length > 1}`);
    set_links({ pending: link, notice: matches.length > 1 ? "Choose" : "NoMatch" });
    if (current_path() !== "/") go("/");
  };
  const take_link = async () => {
    const link = await bridge.take_flash_link();
    if (link !== undefined && link !== null) await handle_link(link);
  };

  // The keyboard-gone watch: stored only when it changes, so the page does not redraw for nothing.
  createRoot(() =>
    createEffect(() => {
      const gone = keyboard_gone(state.snapshot.state, state.target, deps.devices());
      if (gone !== undefined && gone !== untrack(() => state.keyboard_gone)) set({ keyboard_gone: gone });
    }),
  );

  return {
    state,
    links,
    snapshot: () => state.snapshot,
    running: createRoot(() => createMemo(() => is_running(state.snapshot.state))),
    apply: (next: FlashSnapshot) => apply(next),
    /** The shell's router: where the page is and how to go elsewhere. */
    set_router(to: (path: string) => void, path: () => string) {
      go = to;
      current_path = path;
    },
    refresh,
    /** The keyboards page's flash action, and the shell's when a keyboard comes back in its bootloader. */
    choose(device: DeviceInfo) {
      const link = links.pending;
      if (link !== undefined) {
        set_links({ pending: undefined, notice: undefined });
        void open_link(device, link);
        return;
      }
      set({ target: device, ...clear_choice });
      if (!is_running(state.snapshot.state)) void bridge.flash_reset().then((s) => apply(s));
    },
    open_link,
    hold,
    release() {
      set({ holding: false, drop_veil: false });
      void bridge.flash_hold();
    },
    async choose_file() {
      set({ working: true, notice: undefined });
      const path = await bridge.pick_file("Select firmware file", allowed_extensions(state.target));
      if (path === undefined) {
        set({ working: false });
        return;
      }
      await prepare_file(path);
    },
    drop,
    prepare_file,
    async prepare_pellum_and_flash(source: PellumSource) {
      set({ working: true, pellum_busy: true, notice: undefined, pellum: undefined, radio: undefined, confirm: false });
      const outcome = await bridge.flash_prepare_pellum(source);
      set({ working: false, pellum_busy: false });
      if (outcome.kind === "ok") {
        set({ pellum: outcome.value });
        const target = state.target;
        if (target !== undefined) await start(target, false);
        return;
      }
      set({ notice: { kind: "PellumFailed", text: failure(outcome) } });
      await refresh();
    },
    fetch_radio,
    /** The radio notice's "Update" away from the flash page: the live keyboard becomes the target. */
    choose_for_radio(device: DeviceInfo) {
      set({ target: device, ...clear_choice });
      void fetch_radio();
    },
    start,
    reset() {
      void bridge.flash_reset().then((next) => {
        if (next !== undefined) apply(next, { pellum: undefined, radio: undefined, notice: undefined, confirm: false });
      });
    },
    cancel() {
      void bridge.flash_cancel().then((s) => apply(s));
      go("/");
    },
    reset_and_leave() {
      void bridge.flash_reset().then((s) => apply(s));
      go("/");
    },
    dismiss_notice: () => set({ notice: undefined }),
    dismiss_link_notice: () => set_links({ pending: undefined, notice: undefined }),
    handle_link,
    async subscribe() {
      await bridge.listen_event("flash-state", (next) => {
        apply(next);
        set({ working: false });
      });
      await bridge.listen_event("flash-progress", (progress) =>
        update_state((s) => (typeof s === "object" && "Flashing" in s ? { Flashing: { ...s.Flashing, progress } } : s)),
      );
      await bridge.listen_event("flash-update-progress", (event) => update_state((s) => apply_transfer(s, event)));
      const veil = () => {
        if (accepts_file()) set({ drop_veil: true });
      };
      await bridge.listen_event("window:drag-enter", veil);
      await bridge.listen_event("window:drag-over", veil);
      await bridge.listen_event("window:drag-leave", () => set({ drop_veil: false }));
      await bridge.listen_event("window:drag-drop", (payload) => void drop(payload.paths));
      await bridge.listen_event("flash-link", () => void take_link());
    },
    async load() {
      await refresh();
    },
    take_link,
  };
}

export type FlashStore = ReturnType<typeof createFlashStore>;
export const [FlashContext, useFlash] = defineContext<FlashStore>("Flash");
