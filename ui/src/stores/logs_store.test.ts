import { createRoot } from "solid-js";
import { afterEach, describe, expect, test } from "vitest";
import { entry } from "../test_support/fixtures";
import { install_fake_shell, remove_fake_shell, settle } from "../test_support/fake_shell";
import { since_line } from "../pages/logs/format";
import { capped, createLogs, log_topic, merge_snapshot } from "./logs_store";

afterEach(remove_fake_shell);

const seqs = (entries: { seq: number }[]) => entries.map((e) => e.seq);
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

describe("merging the snapshot with earlier events", () => {
  test("a snapshot ending at 120 and events 118 to 125 give each entry once", () => {
    const snapshot = range(1, 120).map((s) => entry(s));
    const received = range(118, 125).map((s) => entry(s));
    expect(seqs(merge_snapshot(snapshot, received))).toEqual(range(1, 125));
  });

  test("an empty snapshot keeps every received entry", () => {
    expect(seqs(merge_snapshot([], [entry(3), entry(4)]))).toEqual([3, 4]);
  });

  test("the cap keeps the newest 5000", () => {
    const all = range(1, 5001).map((s) => entry(s));
    expect(seqs(capped(all))).toEqual(range(2, 5001));
    expect(capped(all.slice(0, 5000))).toHaveLength(5000);
  });
});

describe("the store", () => {
  test("load merges what arrived first, and a problem in the snapshot is unseen while closed", async () => {
    const shell = install_fake_shell({
      get_logs: { value: { started_ms: 1000, entries: [entry(1), entry(2, "Error"), entry(3)] } },
    });
    await createRoot(async () => {
      const logs = createLogs();
      await logs.subscribe();
      shell.emit("log-entry", entry(3));
      shell.emit("log-entry", entry(4));
      expect(logs.unseen_problems()).toBe(false);
      await logs.load();
      expect(seqs(logs.entries())).toEqual([1, 2, 3, 4]);
      expect(logs.started_ms()).toBe(1000);
      expect(logs.unseen_problems()).toBe(true);
      logs.open_sheet();
      expect(logs.unseen_problems()).toBe(false);
    });
  });

  test("a failed load leaves what events brought", async () => {
    install_fake_shell({ get_logs: { reject: "busy" } });
    await createRoot(async () => {
      const logs = createLogs();
      logs.add(entry(7));
      await logs.load();
      await settle();
      expect(seqs(logs.entries())).toEqual([7]);
      expect(logs.started_ms()).toBeUndefined();
    });
  });

  test.each([
    ["a warning while closed", "Warn", false, true],
    ["an error while closed", "Error", false, true],
    ["an info entry while closed", "Info", false, false],
    ["a warning while open", "Warn", true, false],
  ] as const)("%s", (_name, level, open, unseen) => {
    createRoot(() => {
      const logs = createLogs();
      if (open) logs.open_sheet();
      logs.add(entry(1, level));
      expect(logs.unseen_problems()).toBe(unseen);
    });
  });

  test("opening with a keyboard keeps the id to reveal; the logs button opens without one", () => {
    createRoot(() => {
      const logs = createLogs();
      logs.open_sheet("usb:3");
      expect([logs.open(), logs.reveal()]).toEqual([true, "usb:3"]);
      logs.toggle();
      logs.toggle();
      expect([logs.open(), logs.reveal()]).toEqual([true, undefined]);
    });
  });
});

test.each([
  ["tarnell::keyboard", "Keyboard"],
  ["tarnell::update", "Update"],
  ["tarnell::app", "App"],
  ["tlx_transport::native::ble", "Bluetooth"],
  ["tlx_transport::native::ble::gatt", "Bluetooth"],
  ["tlx_transport::native::bleh", "Keyboard"],
  ["tlx_transport::native::usb", "Keyboard"],
  ["vorn_core::flash::dfu", "Update"],
  ["vorn_core::hid", "Keyboard"],
  ["vorn_core_extra", "App"],
  ["tarnell_lib::settings", "App"],
  ["hidapi", "Keyboard"],
])("the topic of %s is %s", (target, topic) => {
  expect(log_topic(target)).toBe(topic);
});

describe("the line under the heading", () => {
  const now = new Date(2026, 2, 7, 15, 0);
  test.each([
    [undefined, 0, "0 entries"],
    [undefined, 1, "1 entry"],
    [new Date(2026, 2, 7, 9, 5).getTime(), 12, "Since Tarnell started today at 09:05 · 12 entries"],
    [new Date(2026, 2, 6, 23, 59).getTime(), 1, "Since Tarnell started on 2026-03-06 at 23:59 · 1 entry"],
  ])("started %s with %s entries", (started, count, line) => {
    expect(since_line(started, count, now)).toBe(line);
  });
});
