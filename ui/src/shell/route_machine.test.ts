import { describe, expect, test } from "vitest";
import type { DeviceInfo } from "../bridge/records";
import { device } from "../test_support/fixtures";
import {
  initial_route_state,
  open_live_view_step,
  reconnect_watch,
  type RouteInputs,
  type RouteState,
  route_run,
  wait_expired,
} from "./route_machine";

const usb = device("usb:1");
const ble = device("ble:1", { model: "WirelessCorvane" });
const bootloader = device("usb:2", { kind: { Bootloader: "Halfkay" }, model: null });

const inputs = (over: Partial<RouteInputs> = {}): RouteInputs => ({
  live: false,
  path: "/",
  desktop: true,
  loaded: true,
  device: null,
  status: "Disconnected",
  closed_on_request: false,
  flash_running: false,
  disconnect_requested: false,
  devices: {},
  ...over,
});

/** The state after a keyboard has been live and the route effect saw it. */
const was_live = (d: DeviceInfo): RouteState => ({ ...initial_route_state(true), last_live: d });

describe("route effect, one run", () => {
  type Case = [name: string, before: RouteState, input: Partial<RouteInputs>, actions: unknown[]];
  const not_live = initial_route_state(false);
  const cases: Case[] = [
    ["live on the keyboards page stays there in desktop mode", not_live, { live: true, device: usb }, []],
    ["live on the heatmap moves to the layout", not_live, { live: true, device: usb, path: "/heatmap" }, [{ kind: "navigate", to: "/layout" }]],
    ["live on the keyboards page in a browser moves to the layout", not_live, { live: true, device: usb, desktop: false }, [{ kind: "navigate", to: "/layout" }]],
    ["live on a keyboard-free page stays", not_live, { live: true, device: usb, path: "/battery/stats" }, []],
    ["becoming live clears a pending disconnect request", not_live, { live: true, device: usb, path: "/settings", disconnect_requested: true }, [{ kind: "clear_disconnect_requested" }]],
    ["nothing live on the layout once loaded goes home", not_live, { path: "/layout" }, [{ kind: "navigate", to: "/" }]],
    ["nothing live on the layout before the record is loaded waits", not_live, { path: "/layout", loaded: false }, []],
    ["nothing live on a session page stays", not_live, { path: "/battery/sessions/x" }, []],
    ["a running flash pulls every page to the flash page", not_live, { path: "/settings", flash_running: true }, [{ kind: "navigate", to: "/flash" }]],
    ["a running flash leaves the flash page alone", was_live(usb), { path: "/flash", flash_running: true }, []],
    ["Disconnect ends on the keyboards page, even from a keyboard-free page", was_live(usb), { path: "/settings", disconnect_requested: true }, [{ kind: "clear_disconnect_requested" }, { kind: "navigate", to: "/" }]],
    ["a session lost on a keyboard-free page stays", was_live(usb), { path: "/smart-layers" }, []],
    ["a Bluetooth keyboard lost goes home at once", was_live(ble), { path: "/layout" }, [{ kind: "navigate", to: "/" }]],
    ["a bootloader lost goes home at once", was_live(bootloader), { path: "/layout" }, [{ kind: "navigate", to: "/" }]],
    ["a USB keyboard lost in a browser goes home at once", was_live(usb), { path: "/layout", desktop: false }, [{ kind: "navigate", to: "/" }]],
    ["a USB keyboard lost and still listed is flashed", was_live(usb), { path: "/layout", devices: { "usb:1": usb } }, [{ kind: "choose", device: usb }, { kind: "navigate", to: "/flash" }]],
    ["a USB keyboard lost and gone starts the wait", was_live(usb), { path: "/layout" }, [{ kind: "start_timer", generation: 1, ms: 2000 }]],
    ["a USB keyboard closed on request while still listed waits for the keyboard opened in its place", was_live(usb), { path: "/layout", closed_on_request: true, devices: { "usb:1": usb } }, [{ kind: "start_timer", generation: 1, ms: 2000 }]],
    ["a pending wait holds the layout page", { ...not_live, wait: usb, generation: 1 }, { path: "/layout" }, []],
  ];
  test.each(cases)("%s", (_name, before, input, actions) => {
    expect(route_run(before, inputs(input)).actions).toEqual(actions);
  });

  test("the first run sees no change", () => {
    const step = route_run(initial_route_state(true), inputs({ live: true, device: usb, path: "/heatmap" }));
    expect(step.actions).toEqual([]);
    expect(step.state.last_live).toBe(usb);
  });
});

describe("reconnect wait", () => {
  const lost = () => route_run(was_live(usb), inputs({ path: "/layout" })).state;

  test("expires to the keyboards page after its own timer only", () => {
    const waiting = lost();
    expect(waiting.wait).toBe(usb);
    expect(wait_expired(waiting, waiting.generation - 1, "/layout").actions).toEqual([]);
    const expired = wait_expired(waiting, waiting.generation, "/layout");
    expect(expired.actions).toEqual([{ kind: "navigate", to: "/" }]);
    expect(expired.state.wait).toBeUndefined();
  });

  test("expiring on a keyboard-free page ends the wait without moving", () => {
    const waiting = lost();
    const expired = wait_expired(waiting, waiting.generation, "/settings");
    expect(expired).toEqual({ state: { ...waiting, wait: undefined }, actions: [] });
  });

  test("a keyboard live again within the wait keeps the page, and the timer then does nothing", () => {
    const back = route_run(lost(), inputs({ live: true, device: usb, path: "/layout" }));
    expect(back.actions).toEqual([{ kind: "navigate", to: "/layout" }]);
    expect(back.state.wait).toBeUndefined();
    expect(wait_expired(back.state, back.state.generation, "/layout").actions).toEqual([]);
  });

  test("a second loss starts a new generation", () => {
    const again = route_run({ ...lost(), previous_live: true, wait: undefined }, inputs({ path: "/layout" }));
    expect(again.actions).toEqual([{ kind: "start_timer", generation: 2, ms: 2000 }]);
  });

  test("the id back in the device list chooses it and goes to the flash page", () => {
    const comes_back = device("usb:1", { kind: { Bootloader: "Stm32Dfu" } });
    expect(reconnect_watch(lost(), "/layout", {}).actions).toEqual([]);
    expect(reconnect_watch(lost(), "/settings", { "usb:1": comes_back }).actions).toEqual([]);
    const step = reconnect_watch(lost(), "/layout", { "usb:1": comes_back });
    expect(step.actions).toEqual([{ kind: "choose", device: comes_back }, { kind: "navigate", to: "/flash" }]);
    expect(step.state.wait).toBeUndefined();
  });
});

describe("switching keyboards", () => {
  const other = device("usb:3", { model: "Skelmor" });
  const listed = { "usb:1": usb, "usb:3": other };
  /** Runs the machine over the records the page sees in turn; answers every action and the last state. */
  const over = (steps: Partial<RouteInputs>[]) => {
    let state = was_live(usb);
    const actions: unknown[] = [];
    for (const step of steps) {
      const next = route_run(state, inputs({ path: "/layout", devices: listed, ...step }));
      state = next.state;
      actions.push(...next.actions);
    }
    return { state, actions };
  };
  const closed = { closed_on_request: true };
  const opened = { closed_on_request: true, status: "Connecting" } as const;
  const timer = { kind: "start_timer", generation: 1, ms: 2000 };

  test("the keyboard opened in place of the live one shows on the layout, never the flash page", () => {
    const { state, actions } = over([closed, opened, { live: true, status: "Ready", device: other }]);
    expect(actions).toEqual([timer, { kind: "navigate", to: "/layout" }]);
    expect(state.switching).toBeUndefined();
    expect(wait_expired(state, 1, "/layout").actions).toEqual([]);
    expect(reconnect_watch(state, "/layout", listed).actions).toEqual([]);
  });

  test("a switch whose new keyboard fails goes home", () => {
    const { actions } = over([closed, opened, { ...closed, status: "Disconnected" }]);
    expect(actions).toEqual([timer, { kind: "navigate", to: "/" }]);
  });

  test("a close on request that no connection follows goes home when its timer fires", () => {
    const { state } = over([closed]);
    expect(wait_expired(state, 0, "/layout").actions).toEqual([]);
    const expired = wait_expired(state, 1, "/layout");
    expect(expired.actions).toEqual([{ kind: "navigate", to: "/" }]);
    expect(expired.state.switching).toBeUndefined();
    // Once the new keyboard is connecting, only the end of its connection decides.
    expect(wait_expired(over([closed, opened]).state, 1, "/layout").actions).toEqual([]);
  });
});

test.each([
  [true, "Ready", false, "navigate"],
  [true, "Ready", true, "drop"],
  [false, "Connecting", false, "wait"],
  [false, "Disconnected", false, "drop"],
] as const)("open-live-view: live %s, %s, flash running %s: %s", (live, status, running, want) => {
  expect(open_live_view_step(live, status, running)).toBe(want);
});
