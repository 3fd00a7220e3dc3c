// The browser's first screen: pair a keyboard over WebHID and connect it.
import { type Component, For, Match, Show, Switch } from "solid-js";
import type { KeyboardModel } from "../../bridge/records";
import { board_of } from "../../geometry/boards";
import { useConnection } from "../../stores/connection";
import { MODEL_NAMES } from "../../devices/models";
import { type BrowserDevice, REFUSED, useWebHid } from "../../stores/web_hid";

export const WEBHID_HELP = "https://developer.mozilla.org/en-US/docs/Web/API/WebHID_API#browser_compatibility";

const model_text = (d: BrowserDevice) => (d.model === null ? "Unknown model" : MODEL_NAMES[d.model]);
const picture = (model: KeyboardModel | null) => (model === null ? undefined : `/boards/${board_of(model).slug}.png`);

const Status: Component = () => {
  const hid = useWebHid();
  const connection = useConnection();
  return (
    <Switch>
      <Match when={!hid.supported}>
        <p class="status status-alert">This browser cannot reach keyboards · Try Chrome</p>
      </Match>
      <Match when={hid.status().kind === "refused"}>
        <p class="status status-alert">{REFUSED}</p>
      </Match>
      <Match when={hid.status().kind === "connecting"}>
        <p class="status">Connecting · Waiting for the keyboard</p>
      </Match>
      <Match when={hid.status().kind === "connected" && connection.connection().handshake}>
        {(handshake) => {
          const status = hid.status() as { name: string };
          return (
            <div class="status status-ok">
              <p>Connected to {status.name}</p>
              <p>
                Layout {handshake().layout_id} · revision {handshake().revision_id}
              </p>
              <Show when={handshake().protocol_version !== null}>
                <p>Version {handshake().protocol_version}</p>
              </Show>
              <button type="button" class="button" onClick={() => void connection.disconnect()}>
                Disconnect
              </button>
            </div>
          );
        }}
      </Match>
      <Match when={hid.status().kind === "failed"}>
        {(_) => {
          const status = hid.status() as { name: string; error: string };
          return (
            <div class="status status-alert">
              <p>Could not connect to {status.name}</p>
              <p>{status.error}</p>
            </div>
          );
        }}
      </Match>
      <Match when={hid.devices().length === 0}>
        <p class="status">No keyboard paired · Pair one to get started</p>
      </Match>
    </Switch>
  );
};

const ConnectButton: Component<{ device: BrowserDevice }> = (props) => {
  const hid = useWebHid();
  return (
    <button type="button" class="button button-primary" disabled={props.device.model === null} onClick={() => void hid.connect(props.device)}>
      Connect
    </button>
  );
};

export const WebConnect: Component = () => {
  const hid = useWebHid();
  return (
    <section class="connect-screen">
      <Switch>
        <Match when={!hid.supported}>
          <h1 class="wordmark">Tarnell</h1>
          <Status />
          <div class="splash-actions">
            <a class="button button-primary" href={WEBHID_HELP} target="_blank" rel="noreferrer">
              Which browsers support WebHID
            </a>
          </div>
        </Match>
        <Match when={hid.devices().length === 0}>
          <h1 class="wordmark">Tarnell</h1>
          <div class="splash-actions">
            <button type="button" class="button button-primary" onClick={() => void hid.pair()}>
              Connect your keyboard
            </button>
          </div>
          <Status />
        </Match>
        <Match when={hid.devices().length === 1}>
          <div class="hero">
            <p class="hero-kicker">Tarnell wants to connect</p>
            <Show when={picture(hid.devices()[0].model)}>{(src) => <img class="device-art" src={src()} width="112" height="112" alt="" />}</Show>
            <h1 class="device-name">{hid.devices()[0].name}</h1>
            <p class="device-meta">{model_text(hid.devices()[0])}</p>
            <ConnectButton device={hid.devices()[0]} />
            <button type="button" class="button button-ghost" onClick={() => void hid.pair()}>
              Pair another
            </button>
          </div>
          <Status />
        </Match>
        <Match when={true}>
          <div class="connect-choose">
            <p class="hero-kicker">Tarnell wants to connect</p>
            <ul class="device-list">
              <For each={hid.devices()}>
                {(d) => (
                  <li data-id={d.id}>
                    <Show when={picture(d.model)}>{(src) => <img class="device-art" src={src()} width="56" height="56" alt="" />}</Show>
                    <span class="device-name">{d.name}</span>
                    <span class="device-meta">
                      {model_text(d)} · {d.id}
                    </span>
                    <ConnectButton device={d} />
                  </li>
                )}
              </For>
            </ul>
            <button type="button" class="button button-ghost" onClick={() => void hid.pair()}>
              Pair another keyboard
            </button>
          </div>
          <Status />
        </Match>
      </Switch>
    </section>
  );
};
