// The program's log as the sheet shows it: the start-up snapshot merged with the entries that
// arrive as events, at most LOG_CAP of them, and whether a problem arrived unseen.
import { batch, createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { LogEntry, LogSnapshot } from "../bridge/records";
import { defineContext } from "./context";

export const LOG_CAP = 5000;

export const is_problem = (entry: LogEntry) => entry.level === "Error" || entry.level === "Warn";

/** Keeps the newest `cap` entries. */
export function capped(entries: LogEntry[], cap = LOG_CAP): LogEntry[] {
  return entries.length > cap ? entries.slice(entries.length - cap) : entries;
}

/** The snapshot, then the entries received meanwhile that it does not hold yet (by `seq`). */
export function merge_snapshot(snapshot: LogEntry[], received: LogEntry[]): LogEntry[] {
  const last = snapshot.length === 0 ? 0 : snapshot[snapshot.length - 1].seq;
  return capped([...snapshot, ...received.filter((e) => e.seq > last)]);
}

const TOPICS: [prefix: string, topic: string][] = [
  ["tarnell::keyboard", "Keyboard"],
  ["tarnell::bluetooth", "Bluetooth"],
  ["tarnell::update", "Update"],
  ["tarnell::pellum", "Pellum"],
  ["tlx_transport::native::ble", "Bluetooth"],
  ["tlx_transport::native::flash", "Update"],
  ["tlx_transport::native::update", "Update"],
  ["tlx_transport", "Keyboard"],
  ["tlx_pellum", "Pellum"],
  ["tarnell_lib::connection", "Keyboard"],
  ["tarnell_lib::device", "Keyboard"],
  ["tarnell_lib::flash", "Update"],
  ["tarnell_lib::pellum", "Pellum"],
  ["vorn_ble", "Bluetooth"],
  ["vorn_core::flash", "Update"],
  ["vorn_core", "Keyboard"],
  ["vorn_hid_proto", "Keyboard"],
  ["vorn_update", "Update"],
  ["vorn_wired", "Update"],
  ["vorn_smp", "Update"],
  ["vorn_pellum", "Pellum"],
  // The target under which the USB hot-plug library logs.
  ["libusb", "Keyboard"],
  ["hidapi", "Keyboard"],
];

/** The topic of a log target: the first row whose prefix is the whole target or is followed by "::". */
export function log_topic(target: string): string {
  for (const [prefix, topic] of TOPICS) {
    if (target === prefix || target.startsWith(`${prefix}::`)) return topic;
  }
  return "App";
}

export function createLogs() {
  const [entries, set_entries] = createSignal<LogEntry[]>([]);
  const [started_ms, set_started_ms] = createSignal<number | undefined>(undefined);
  const [open, set_open] = createSignal(false);
  const [full, set_full] = createSignal(false);
  const [unseen_problems, set_unseen_problems] = createSignal(false);
  // Every ask counts, the same keyboard again included: the sheet then shows its error afresh.
  const [reveal, set_reveal] = createSignal<string | undefined>(undefined, { equals: false });

  const apply_snapshot = (snapshot: LogSnapshot) =>
    batch(() => {
      set_started_ms(snapshot.started_ms);
      set_entries((held) => merge_snapshot(snapshot.entries, held));
      if (!open() && snapshot.entries.some(is_problem)) set_unseen_problems(true);
    });

  const add = (entry: LogEntry) =>
    batch(() => {
      if (is_problem(entry) && !open()) set_unseen_problems(true);
      set_entries((held) => capped([...held, entry]));
    });

  function open_sheet(device?: string) {
    batch(() => {
      set_reveal(device);
      set_unseen_problems(false);
      set_open(true);
    });
  }

  return {
    entries,
    started_ms,
    open,
    full,
    unseen_problems,
    reveal,
    add,
    apply_snapshot,
    subscribe: () => bridge.listen_event("log-entry", add),
    async load() {
      const snapshot = await bridge.get_logs();
      if (snapshot !== undefined) apply_snapshot(snapshot);
    },
    open_sheet,
    close: () => set_open(false),
    /** The logs button: opens without a keyboard to reveal, or closes. */
    toggle: () => (open() ? set_open(false) : open_sheet()),
    toggle_full: () => set_full((f) => !f),
  };
}

export type Logs = ReturnType<typeof createLogs>;
export const [LogsContext, useLogs] = defineContext<Logs>("Logs");
