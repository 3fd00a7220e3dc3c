// Keeps the page on a route that fits the live keyboard and the flash record. Pure: each run takes
// what the shell read and answers the new state and what the shell must do.
import type { ConnectionStatus, DeviceInfo } from "../bridge/records";
import type { DeviceMap } from "../stores/connection";

/** Pages that work without a keyboard. */
export function is_keyboard_free(path: string): boolean {
  return (
    path === "/flash" || path === "/settings" || path === "/smart-layers" || path === "/battery" || path.startsWith("/battery/")
  );
}

export const RECONNECT_WAIT_MS = 2000;

export interface RouteState {
  /** A copy of the connection's device, taken while a keyboard is live. */
  last_live: DeviceInfo | undefined;
  /** The keyboard whose session just ended and that may come back. */
  wait: DeviceInfo | undefined;
  generation: number;
  previous_live: boolean;
  /**
   * The live keyboard's session was closed on request while another keyboard is opened in its
   * place (a pick in the tray, say): "closed" until that connection shows, then "connecting".
   */
  switching: "closed" | "connecting" | undefined;
}

export const initial_route_state = (live: boolean): RouteState => ({
  last_live: undefined,
  wait: undefined,
  generation: 0,
  previous_live: live,
  switching: undefined,
});

export interface RouteInputs {
  live: boolean;
  path: string;
  desktop: boolean;
  /** The connection record has been filled from the program at least once. */
  loaded: boolean;
  device: DeviceInfo | null;
  /** The connection record's status, read on every run. */
  status: ConnectionStatus;
  /** The last session that ended was closed on request (its `Closed` reason was `Requested`). */
  closed_on_request: boolean;
  /** The flash record is Flashing or Updating. */
  flash_running: boolean;
  disconnect_requested: boolean;
  devices: DeviceMap;
}

export type RouteAction =
  | { kind: "navigate"; to: string }
  | { kind: "choose"; device: DeviceInfo }
  | { kind: "start_timer"; generation: number; ms: number }
  | { kind: "clear_disconnect_requested" };

export interface RouteStep {
  state: RouteState;
  actions: RouteAction[];
}

const usb_keyboard = (device: DeviceInfo) => device.kind === "Keyboard" && device.transport === "Usb";

/** One run of the route effect. */
export function route_run(before: RouteState, input: RouteInputs): RouteStep {
  const state = { ...before };
  const actions: RouteAction[] = [];
  const go = (to: string): RouteStep => {
    actions.push({ kind: "navigate", to });
    return { state, actions };
  };
  const done = (): RouteStep => ({ state, actions });

  const { live, path } = input;
  const changed = live !== state.previous_live;
  state.previous_live = live;

  if (live) {
    if (changed && input.disconnect_requested) actions.push({ kind: "clear_disconnect_requested" });
    state.last_live = input.device ?? undefined;
    state.wait = undefined;
    state.switching = undefined;
  }

  if (path !== "/flash" && input.flash_running) return go("/flash");

  if (!changed) {
    if (!live && state.switching !== undefined) {
      if (input.status === "Connecting") state.switching = "connecting";
      // The keyboard switched to did not become live: the page is left as for nothing live.
      else if (state.switching === "connecting") state.switching = undefined;
      if (state.switching !== undefined) return done();
    }
    if (is_keyboard_free(path) || live || state.wait !== undefined || !input.loaded) return done();
    if (path === "/layout" || path === "/heatmap") return go("/");
    return done();
  }

  if (live) {
    if (is_keyboard_free(path)) return done();
    if (path === "/" && input.desktop) return done();
    return go("/layout");
  }

  // The keyboard is no longer live.
  if (input.disconnect_requested) {
    actions.push({ kind: "clear_disconnect_requested" });
    state.wait = undefined;
    state.switching = undefined;
    return go("/");
  }
  if (is_keyboard_free(path)) return done();
  // Closed on request without Disconnect: the program is opening another keyboard in its place. That
  // is a switch, not a keyboard restarting into its bootloader, so the page waits for the new one;
  // should no connection follow, the timer sends it home as after a lost keyboard.
  if (input.desktop && input.closed_on_request) {
    state.switching = "closed";
    state.generation += 1;
    actions.push({ kind: "start_timer", generation: state.generation, ms: RECONNECT_WAIT_MS });
    return done();
  }
  const last = state.last_live;
  if (last === undefined || !input.desktop || path === "/" || !usb_keyboard(last)) return go("/");

  const listed = input.devices[last.id];
  if (listed !== undefined) {
    state.wait = undefined;
    actions.push({ kind: "choose", device: listed });
    return go("/flash");
  }
  state.wait = last;
  state.generation += 1;
  actions.push({ kind: "start_timer", generation: state.generation, ms: RECONNECT_WAIT_MS });
  return done();
}

/** The reconnect timer of the given generation has fired: for a lost keyboard, or a switch that never began connecting. */
export function wait_expired(before: RouteState, generation: number, path: string): RouteStep {
  const waiting = before.wait !== undefined || before.switching === "closed";
  if (generation !== before.generation || !waiting) return { state: before, actions: [] };
  const state = { ...before, wait: undefined, switching: undefined };
  return { state, actions: is_keyboard_free(path) ? [] : [{ kind: "navigate", to: "/" }] };
}

/** While a keyboard is awaited: its id back in the device list (as a bootloader, say) means flashing it. */
export function reconnect_watch(before: RouteState, path: string, devices: DeviceMap): RouteStep {
  if (before.wait === undefined || is_keyboard_free(path)) return { state: before, actions: [] };
  const listed = devices[before.wait.id];
  if (listed === undefined) return { state: before, actions: [] };
  return {
    state: { ...before, wait: undefined },
    actions: [
      { kind: "choose", device: listed },
      { kind: "navigate", to: "/flash" },
    ],
  };
}

/** What `open-live-view` does now: go to the live layout, wait for the connection, or drop it. */
export function open_live_view_step(
  live: boolean,
  status: "Disconnected" | "Connecting" | "Ready",
  flash_running: boolean,
): "navigate" | "wait" | "drop" {
  if (live) return flash_running ? "drop" : "navigate";
  return status === "Connecting" ? "wait" : "drop";
}
