// The interface's root: creates the shared stores once, subscribes to the program's events
// (desktop only), and draws the top bar, the routed page and the logs sheet.
import { Route, Router, type RouteSectionProps, useLocation, useNavigate } from "@solidjs/router";
import { type Component, createEffect, createSignal, onCleanup, Show, untrack } from "solid-js";
import * as bridge from "./bridge/bridge";
import type { DeviceInfo } from "./bridge/records";
import { LogsPanel } from "./pages/logs/logs_panel";
import { createLogs, type Logs, LogsContext } from "./stores/logs_store";
import { AppStateContext, createAppState, type AppState } from "./stores/app_store";
import {
  ConnectionContext,
  type ConnectionStore,
  createConnectionStore,
  PinLoadedContext,
  ScanContext,
  SessionContext,
} from "./stores/connection";
import { createFlashStore, FlashContext, type FlashStore } from "./stores/flash_store";
import { FlashPage } from "./pages/flash/flash_page";
import { createFreezeNotice, FreezeNoticeCard, type FreezeNoticeState } from "./notices/freeze_notice";
import { createRadioNotice, RadioNoticeCard, type RadioNoticeState } from "./notices/radio_notice";
import { createUpdateUi, UpdatePrompt, type UpdateUi, UpdateUiContext } from "./notices/updates";
import { UpdateModal } from "./notices/update_modal";
import "./notices/notices.css";
import { createTheme, ThemeContext, type ThemeStore } from "./stores/theme";
import { BatteryContext, type BatteryStore, createBatteryStore } from "./stores/battery_store";
import { createPellumStaging, type PellumStaging, PellumStagingContext } from "./stores/pellum_staging";
import {
  createSmartLayerSettings,
  type SmartLayerSettings,
  SmartLayerSettingsContext,
} from "./stores/smart_layer_settings";
import { SettingsPage } from "./pages/settings/settings_page";
import { SmartLayersPage } from "./pages/smart_layers/smart_layers";
import { BatteryLivePage, BatterySessionPage, BatterySessionsPage, BatteryStatsPage } from "./pages/battery/battery_page";
import * as pages from "./pages/placeholder_pages";
import {
  initial_route_state,
  open_live_view_step,
  reconnect_watch,
  type RouteAction,
  route_run,
  type RouteStep,
  wait_expired,
} from "./shell/route_machine";
import { TopBar } from "./shell/top_bar";
import { KeyboardsPage } from "./pages/keyboards/devices";
import { createLayoutStore, LayoutContext, type LayoutState } from "./stores/layout_store";
import { createPellumAccount, type PellumAccount, PellumAccountContext } from "./stores/pellum_account";
import { LivePage } from "./pages/live/live_pages";
import { createHeatmapStore, HeatmapContext, type HeatmapState } from "./stores/heatmap_store";
import { createKeyTypeColors, KeyTypeColorsContext, type KeyTypeColors } from "./stores/key_colors";
import { createKeyIcons, KeyIconsContext, type KeyIcons } from "./stores/key_icons";
import { createWebHid, type WebHid, WebHidContext } from "./stores/web_hid";
import { DisconnectRequestedContext } from "./shell/disconnect";
import { with_page_styles } from "./shell/page_styles";
import "./shell/shell.css";

export const appTitle = "Tarnell";

interface Stores {
  theme: ThemeStore;
  connection: ConnectionStore;
  flash: FlashStore;
  apps: AppState;
  logs: Logs;
  account: PellumAccount;
  layout: LayoutState;
  heatmap: HeatmapState;
  colors: KeyTypeColors;
  icons: KeyIcons;
  web: WebHid;
  freeze: FreezeNoticeState;
  radio: RadioNoticeState;
  updates: UpdateUi;
  battery: BatteryStore;
  staging: PellumStaging;
  smart: SmartLayerSettings;
}

/** Runs a store's subscription before its first load, so no event falls between the two. */
function start(subscribe: () => Promise<unknown>, ...loads: (() => Promise<unknown>)[]) {
  void (async () => {
    await subscribe();
    for (const load of loads) await load();
  })();
}

function createStores(): Stores {
  window.addEventListener("unhandledrejection", (event) => console.error(`unhandled failure: ${bridge.debug_form(event.reason)}`));
  const theme = createTheme();
  const connection = createConnectionStore();
  const flash = createFlashStore({ devices: connection.devices, scan: connection.scan });
  const freeze = createFreezeNotice();
  const radio = createRadioNotice();
  const updates = createUpdateUi();
  const apps = createAppState();
  const logs = createLogs();
  const account = createPellumAccount();
  const layout = createLayoutStore(connection, account.name);
  const heatmap = createHeatmapStore(connection);
  const colors = createKeyTypeColors();
  const icons = createKeyIcons();
  const web = createWebHid(connection);
  const battery = createBatteryStore();
  const staging = createPellumStaging();
  const smart = createSmartLayerSettings();
  if (!bridge.is_desktop()) void web.init();
  if (bridge.is_desktop()) {
    // The keycode list is needed by every drawing; the program keeps it cached.
    void layout.load_metadata();
    void account.load();
    void colors.load();
    void icons.subscribe();
    start(connection.subscribe_devices, connection.load_devices);
    start(connection.subscribe_connection, connection.load_connection, connection.load_pinned);
    start(flash.subscribe, flash.load, flash.take_link);
    start(freeze.subscribe, freeze.load);
    start(radio.subscribe, radio.load);
    start(updates.subscribe, updates.load);
    start(apps.subscribe, apps.load);
    start(logs.subscribe, logs.load);
    start(battery.subscribe, battery.load);
    void smart.subscribe();
  }
  return { theme, connection, flash, apps, logs, account, layout, heatmap, colors, icons, web, freeze, radio, updates, battery, staging, smart };
}

/** Keeps the page where the live keyboard and the flash record want it (see route_machine). */
function useRouteEffects(stores: Stores, disconnect_requested: () => boolean, clear_disconnect: () => void) {
  const location = useLocation();
  const navigate = useNavigate();
  const { connection, flash } = stores;
  const desktop = bridge.is_desktop();

  let state = initial_route_state(untrack(connection.live));
  const [wait, set_wait] = createSignal<DeviceInfo | undefined>(undefined);
  // The router moves its location a moment after a navigation; runs in between must already
  // see where the page is going, or they would act on the page it is leaving.
  const [path, set_path] = createSignal(untrack(() => location.pathname));
  createEffect(() => set_path(location.pathname));
  const go = (to: string, replace: boolean) => {
    set_path(to);
    navigate(to, { replace });
  };
  flash.set_router((to) => go(to, false), path);

  const perform = (action: RouteAction) => {
    switch (action.kind) {
      case "navigate":
        if (path() !== action.to) go(action.to, true);
        break;
      case "choose":
        flash.choose(action.device);
        break;
      case "clear_disconnect_requested":
        clear_disconnect();
        break;
      case "start_timer": {
        const generation = action.generation;
        setTimeout(() => commit(wait_expired(state, generation, path())), action.ms);
        break;
      }
    }
  };
  const commit = (step: RouteStep) => {
    state = step.state;
    for (const action of step.actions) perform(action);
    set_wait(() => state.wait);
  };

  createEffect(() => {
    const live = connection.live();
    const input = {
      live,
      path: path(),
      desktop,
      loaded: connection.loaded(),
      device: live ? connection.connection().device : null,
      status: connection.connection().status,
      closed_on_request: untrack(connection.last_close) === "Requested",
      flash_running: flash.running(),
      disconnect_requested: disconnect_requested(),
      devices: connection.devices(),
    };
    wait();
    untrack(() => commit(route_run(state, input)));
  });

  createEffect(() => {
    if (wait() === undefined) return;
    const now = path();
    const devices = connection.devices();
    untrack(() => commit(reconnect_watch(state, now, devices)));
  });

  // A keyboard picked in the tray asks for the live layout, now or once it is connected.
  const [live_view_requested, set_live_view_requested] = createSignal(false);
  const open_live_view = () => {
    const step = open_live_view_step(connection.live(), connection.connection().status, flash.running());
    if (step === "wait") return;
    set_live_view_requested(false);
    if (step === "navigate") go("/layout", false);
  };
  void bridge.listen_event("open-live-view", () => {
    if (untrack(connection.live)) untrack(open_live_view);
    else set_live_view_requested(true);
  });
  createEffect(() => {
    if (live_view_requested()) open_live_view();
  });
}

const Shell: Component<RouteSectionProps & { stores: Stores }> = (props) => {
  const { stores } = props;
  const [disconnect_requested, set_disconnect_requested] = createSignal(false);
  useRouteEffects(stores, disconnect_requested, () => set_disconnect_requested(false));

  const on_key = (event: KeyboardEvent) => {
    // An open dialog takes Escape first; the heatmap introduction does not count as one.
    if (event.key !== "Escape" || !stores.logs.open()) return;
    if (document.querySelector(".modal-backdrop:not(.heat-intro)") !== null) return;
    stores.logs.close();
  };
  window.addEventListener("keydown", on_key);
  onCleanup(() => window.removeEventListener("keydown", on_key));

  const disconnect = () => {
    set_disconnect_requested(true);
    void stores.connection.disconnect();
  };

  return (
    <ThemeContext.Provider value={stores.theme}>
      <ConnectionContext.Provider value={stores.connection}>
        <SessionContext.Provider value={{ live: stores.connection.live, loaded: stores.connection.loaded }}>
          <PinLoadedContext.Provider value={stores.connection.pin_loaded}>
            <ScanContext.Provider value={stores.connection.scan}>
              <FlashContext.Provider value={stores.flash}>
                <AppStateContext.Provider value={stores.apps}>
                  <LogsContext.Provider value={stores.logs}>
                    <PellumAccountContext.Provider value={stores.account}>
                    <LayoutContext.Provider value={stores.layout}>
                    <HeatmapContext.Provider value={stores.heatmap}>
                    <KeyTypeColorsContext.Provider value={stores.colors}>
                    <KeyIconsContext.Provider value={stores.icons}>
                    <WebHidContext.Provider value={stores.web}>
                    <BatteryContext.Provider value={stores.battery}>
                    <PellumStagingContext.Provider value={stores.staging}>
                    <SmartLayerSettingsContext.Provider value={stores.smart}>
                    <DisconnectRequestedContext.Provider value={[disconnect_requested, set_disconnect_requested]}>
                    <UpdateUiContext.Provider value={stores.updates}>
                      <div
                        class="shell"
                        classList={{ "logs-open": stores.logs.open(), "logs-full": stores.logs.full() }}
                      >
                        <TopBar disconnect={disconnect} />
                        <main class="content">{props.children}</main>
                        <Show when={bridge.is_desktop()}>
                          <div class="corner-notices">
                            <FreezeNoticeCard state={stores.freeze} />
                            <RadioNoticeCard state={stores.radio} />
                          </div>
                          <UpdatePrompt />
                          <UpdateModal />
                        </Show>
                        <LogsPanel />
                      </div>
                    </UpdateUiContext.Provider>
                    </DisconnectRequestedContext.Provider>
                    </SmartLayerSettingsContext.Provider>
                    </PellumStagingContext.Provider>
                    </BatteryContext.Provider>
                    </WebHidContext.Provider>
                    </KeyIconsContext.Provider>
                    </KeyTypeColorsContext.Provider>
                    </HeatmapContext.Provider>
                    </LayoutContext.Provider>
                    </PellumAccountContext.Provider>
                  </LogsContext.Provider>
                </AppStateContext.Provider>
              </FlashContext.Provider>
            </ScanContext.Provider>
          </PinLoadedContext.Provider>
        </SessionContext.Provider>
      </ConnectionContext.Provider>
    </ThemeContext.Provider>
  );
};

// The keyboards page and the connect screen ("/") wear the start page's own styles; every other page
// links its sheet when first shown and waits for it.
const LayoutRoute = with_page_styles("layout", () => <LivePage heatmap={false} />);
const HeatmapRoute = with_page_styles("layout", () => <LivePage heatmap={true} />);
const SettingsRoute = with_page_styles("settings", SettingsPage);
const FlashRoute = with_page_styles("flash", FlashPage);
const SmartLayersRoute = with_page_styles("smart", SmartLayersPage);
const BatteryRoute = with_page_styles("battery", BatteryLivePage);
const BatterySessionsRoute = with_page_styles("battery", BatterySessionsPage);
const BatterySessionRoute = with_page_styles("battery", BatterySessionPage);
const BatteryStatsRoute = with_page_styles("battery", BatteryStatsPage);

export const App: Component = () => {
  const stores = createStores();
  return (
    <Router root={(props) => <Shell {...props} stores={stores} />}>
      <Route path="/" component={KeyboardsPage} />
      <Route path="/layout" component={LayoutRoute} />
      <Route path="/heatmap" component={HeatmapRoute} />
      <Route path="/settings" component={SettingsRoute} />
      <Route path="/flash" component={FlashRoute} />
      <Route path="/smart-layers" component={SmartLayersRoute} />
      <Route path="/battery" component={BatteryRoute} />
      <Route path="/battery/sessions" component={BatterySessionsRoute} />
      <Route path="/battery/sessions/:id" component={BatterySessionRoute} />
      <Route path="/battery/stats" component={BatteryStatsRoute} />
      <Route path="*" component={pages.NotFound} />
    </Router>
  );
};
