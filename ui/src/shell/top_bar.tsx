// The bar above every page: destinations, actions on the live keyboard, the pin and logs buttons.
import { useLocation, useNavigate } from "@solidjs/router";
import { type Component, type JSX, Show, createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import { useLogs } from "../stores/logs_store";
import { useConnection } from "../stores/connection";
import { useFlash } from "../stores/flash_store";
import { editor_url, TRAINER_WEB } from "./links";

/** A destination of the bar; it navigates in place and does nothing while the bar is locked. */
const Tab: Component<{ href: string; locked: boolean; children: JSX.Element }> = (props) => {
  const navigate = useNavigate();
  const location = useLocation();
  return (
    <a
      class="tab"
      href={props.href}
      aria-current={location.pathname === props.href ? "page" : undefined}
      aria-disabled={props.locked ? "true" : undefined}
      on:click={(event) => {
        // Handled here, before the router's own anchor handling, so that a locked bar stays put.
        event.preventDefault();
        if (!props.locked) navigate(props.href);
      }}
    >
      {props.children}
    </a>
  );
};

export const TopBar: Component<{ disconnect: () => void }> = (props) => {
  const location = useLocation();
  const connection = useConnection();
  const flash = useFlash();
  const logs = useLogs();
  const [pinned, set_pinned] = createSignal(false);

  const locked = () => flash.running();
  const in_use = () => connection.live() && (!bridge.is_desktop() || location.pathname !== "/");
  const editor = () => {
    const record = connection.connection();
    if (!connection.live() || record.device?.model == null || record.handshake === null) return undefined;
    return editor_url(record.device.model, record.handshake.layout_id, record.handshake.revision_id);
  };
  const toggle_pin = () => {
    const next = !pinned();
    set_pinned(next);
    void bridge.pin_window(next);
  };

  return (
    <nav class="topbar" classList={{ "is-locked": locked() }} aria-label="Main">
      <Show when={!in_use()}>
        <Tab href="/" locked={locked()}>
          Keyboards
        </Tab>
      </Show>
      <Show when={in_use()}>
        <Tab href="/layout" locked={locked()}>
          My Layout
        </Tab>
        <Tab href="/heatmap" locked={locked()}>
          Heatmap
        </Tab>
        <button type="button" class="tab tab-external" disabled={locked()} onClick={() => bridge.open_external(TRAINER_WEB)}>
          Train
        </button>
        <button
          type="button"
          class="tab tab-external"
          disabled={locked() || editor() === undefined}
          onClick={() => {
            const url = editor();
            if (url !== undefined) void bridge.open_external(url);
          }}
        >
          Edit
        </button>
        <Tab href="/flash" locked={locked()}>
          Flash
        </Tab>
        <Tab href="/smart-layers" locked={locked()}>
          Smart Layers
        </Tab>
      </Show>
      <Tab href="/settings" locked={locked()}>
        Settings
      </Tab>
      <Show when={in_use()}>
        <button type="button" class="tab" disabled={locked()} onClick={() => props.disconnect()}>
          Disconnect
        </button>
      </Show>
      <div class="topbar-end">
        <button
          type="button"
          class={pinned() ? "icon-button is-on" : "icon-button"}
          aria-label={pinned() ? "Unpin from front" : "Keep window in front"}
          aria-pressed={pinned()}
          disabled={locked()}
          onClick={toggle_pin}
        >
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <path d="M6 1h4l-.5 5 2.5 2.5V10H8.75v5h-1.5v-5H4V8.5L6.5 6z" fill="currentColor" />
          </svg>
        </button>
        <button
          type="button"
          class="icon-button logs-button"
          aria-controls="logs"
          aria-expanded={logs.open()}
          aria-label={logs.unseen_problems() ? "Logs, new problems" : "Logs"}
          disabled={locked()}
          onClick={() => logs.toggle()}
        >
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <path d="M3 3h10v1.5H3zm0 4h10v1.5H3zm0 4h7v1.5H3z" fill="currentColor" />
          </svg>
          <Show when={logs.unseen_problems()}>
            <span class="dot" aria-hidden="true" />
          </Show>
        </button>
      </div>
    </nav>
  );
};
