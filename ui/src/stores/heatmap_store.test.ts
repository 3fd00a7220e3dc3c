import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { install_fake_shell, remove_fake_shell } from "../test_support/fake_shell";
import { device } from "../test_support/fixtures";
import { createConnectionStore, DISCONNECTED } from "./connection";
import { all_layers, createHeatmapStore } from "./heatmap_store";
import { most_used, share } from "../pages/live/live_pages";

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

function setup(record = { enabled: true, heatmap: { layers: [] as number[][] } }) {
  const fake = install_fake_shell({ get_heatmap: { value: record } });
  return createRoot((dispose) => {
    const connection = createConnectionStore();
    const store = createHeatmapStore(connection);
    const live = (revision: string, layer: number | null = 0) =>
      connection.set_connection({
        ...DISCONNECTED,
        status: "Ready",
        device: device("usb:1", { model: "Corvane" }),
        handshake: { layout_id: "L", revision_id: revision, protocol_version: null },
        layer,
      });
    const press = (index: number) => connection.apply({ Key: { index, pressed: true } });
    const saves = () => fake.calls.filter((c) => c.cmd === "put_heatmap");
    return { fake, connection, store, live, press, saves, dispose };
  });
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  remove_fake_shell();
});

describe("heatmap store", () => {
  test("twenty presses within 400 ms are saved once, 400 ms after the last", async () => {
    const t = setup();
    t.live("R");
    await flush();
    for (let i = 0; i < 20; i++) {
      t.press(i % 3);
      vi.advanceTimersByTime(19);
    }
    vi.advanceTimersByTime(400 - 19 - 1);
    expect(t.saves()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(t.saves()).toHaveLength(1);
    const saved = t.saves()[0].args as { record: { heatmap: { layers: number[][] } }; revisionId: string };
    expect(saved.revisionId).toBe("R");
    expect(saved.record.heatmap.layers[0].slice(0, 3)).toEqual([7, 7, 6]);
    expect(saved.record.heatmap.layers[0]).toHaveLength(52);
    t.dispose();
  });

  test("switching revisions 100 ms after a press saves the old record at once, and the timer stays quiet", async () => {
    const t = setup();
    t.live("R1");
    await flush();
    t.press(4);
    vi.advanceTimersByTime(100);
    t.live("R2");
    expect(t.saves().map((c) => c.args?.revisionId)).toEqual(["R1"]);
    vi.advanceTimersByTime(1000);
    expect(t.saves()).toHaveLength(1);
    expect(t.fake.calls.filter((c) => c.cmd === "get_heatmap").map((c) => c.args?.revisionId)).toEqual(["R1", "R2"]);
    t.dispose();
  });

  test("a press on layer 5 of a two-layer record grows it to six; an unknown layer counts on 0", async () => {
    const t = setup({ enabled: true, heatmap: { layers: [[1], [2]] } });
    t.live("R", 5);
    await flush();
    t.press(3);
    expect(t.store.record().heatmap.layers.map((l) => l.length)).toEqual([52, 52, 52, 52, 52, 52]);
    expect(t.store.record().heatmap.layers[5][3]).toBe(1);
    t.connection.set_connection({ ...t.connection.connection(), layer: null });
    t.press(3);
    expect(t.store.record().heatmap.layers[0][3]).toBe(1);
    t.dispose();
  });

  test("nothing is counted while recording is off or before the record loads", async () => {
    const t = setup({ enabled: false, heatmap: { layers: [] } });
    t.live("R");
    t.press(1);
    await flush();
    t.press(1);
    expect(t.store.total()).toBe(0);
    t.store.set_enabled(true);
    t.press(1);
    expect(t.store.total()).toBe(1);
    t.dispose();
  });

  test("a failed save is kept as the page's line", async () => {
    const t = setup();
    t.fake.answers.put_heatmap = { reject: "disk full" };
    const console_error = vi.spyOn(console, "error").mockImplementation(() => {});
    t.live("R");
    await flush();
    t.store.set_enabled(false);
    await flush();
    expect(t.store.save_error()).toBe("could not store the heatmap: disk full");
    expect(console_error).toHaveBeenCalledWith("could not store the heatmap: disk full");
    console_error.mockRestore();
    t.dispose();
  });
});

describe("heatmap figures", () => {
  test("all layers sum per key; the ranking keeps (layer, key) pairs apart", () => {
    const layers = [
      [5, 0, 2],
      [4, 0, 2],
    ];
    expect(all_layers(layers, 3)).toEqual([9, 0, 4]);
    expect(most_used(layers, "all")).toEqual([
      { layer: 0, index: 0, count: 5 },
      { layer: 1, index: 0, count: 4 },
      { layer: 0, index: 2, count: 2 },
      { layer: 1, index: 2, count: 2 },
    ]);
    expect(most_used(layers, 1).map((r) => r.count)).toEqual([4, 2]);
    expect([share(9, 13), share(0, 0)]).toEqual(["69.2%", "0%"]);
    expect(all_layers([[0xffffffff], [5]], 1)).toEqual([0xffffffff]);
  });
});
