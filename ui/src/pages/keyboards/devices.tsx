// The keyboards page ("/"): every listed keyboard as a card to connect, pin or flash.
import { useNavigate } from "@solidjs/router";
import { type Accessor, type Component, createSignal, For, type JSX, Match, Show, Switch } from "solid-js";
import * as bridge from "../../bridge/bridge";
import type { Battery, DeviceInfo, KeyboardModel } from "../../bridge/records";
import { MODEL_NAMES } from "../../devices/models";
import { board_of } from "../../geometry/boards";
import { useLogs } from "../../stores/logs_store";
import { matches_pin, pin_key_of, useConnection, useScan } from "../../stores/connection";
import { defineContext } from "../../stores/context";
import { type LinkNotice, useFlash } from "../../stores/flash_store";
import { WebConnect } from "../connect/web_connect";

export function display_name(device: DeviceInfo): string {
  if (device.model !== null) return MODEL_NAMES[device.model];
  return is_bootloader(device) ? "Keyboard" : device.friendly_name;
}

/** One keyboard as the page shows it: its USB entry, its Bluetooth entry, or both. */
export interface Card {
  usb?: DeviceInfo;
  ble?: DeviceInfo;
}
export const primary = (card: Card): DeviceInfo => (card.usb ?? card.ble) as DeviceInfo;

const is_wireless = (d: DeviceInfo) => d.model === "WirelessCorvane";
const is_bootloader = (d: DeviceInfo) => typeof d.kind === "object" && "Bootloader" in d.kind;

/**
 * Cards in device-id order. A wireless keyboard seen once over USB (running its firmware) and once
 * over Bluetooth is one card; with more of either nobody can tell which belong together.
 */
export function cards_of(devices: Record<string, DeviceInfo>): Card[] {
  const list = Object.keys(devices)
    .sort()
    .map((id) => devices[id]);
  const usb_wireless = list.filter((d) => d.transport === "Usb" && is_wireless(d) && !is_bootloader(d));
  const ble_wireless = list.filter((d) => d.transport === "Ble" && is_wireless(d) && d.presence !== "Paired");
  const pair = usb_wireless.length === 1 && ble_wireless.length === 1 ? [usb_wireless[0], ble_wireless[0]] : null;
  const cards: Card[] = [];
  for (const d of list) {
    if (pair !== null && d === pair[1]) continue;
    if (pair !== null && d === pair[0]) cards.push({ usb: d, ble: pair[1] });
    else cards.push(d.transport === "Usb" ? { usb: d } : { ble: d });
  }
  return cards;
}

export type CardKind = "flash" | "connect" | "cable" | "away";
export function card_kind(card: Card): CardKind {
  if (card.usb !== undefined) return is_bootloader(card.usb) ? "flash" : "connect";
  const ble = card.ble as DeviceInfo;
  if (ble.presence === "Paired") return "away";
  return is_wireless(ble) ? "connect" : "cable";
}

const LOW_BELOW = 16;

interface Part {
  label: string;
  value: number;
  charging: boolean;
}

/** The charge figures a card shows: both halves of the wireless model, else the one value. */
export function battery_parts(device: DeviceInfo, battery: Battery): Part[] {
  if (is_wireless(device)) {
    const parts: Part[] = [];
    if (battery.left !== null) parts.push({ label: "Left half battery", value: battery.left, charging: battery.left_charging === true });
    if (battery.right !== null) parts.push({ label: "Right half battery", value: battery.right, charging: battery.right_charging === true });
    return parts;
  }
  return battery.keyboard === null ? [] : [{ label: "Battery", value: battery.keyboard, charging: false }];
}
const is_low = (part: Part) => part.value < LOW_BELOW && !part.charging;

export function low_note(parts: Part[]): string | undefined {
  const low = parts.filter(is_low).map((p) => p.label);
  if (low.length === 0) return undefined;
  if (low.length === 2) return "Charge both halves soon.";
  if (low[0] === "Left half battery") return "Charge the left half soon.";
  if (low[0] === "Right half battery") return "Charge the right half soon.";
  return "Charge the keyboard soon.";
}

// ---- glyphs ----------------------------------------------------------------------------------

const Glyph: Component<{ d: string; class?: string; label?: string }> = (props) => (
  <svg
    class={props.class ?? "glyph"}
    viewBox="0 0 16 16"
    role={props.label ? "img" : undefined}
    aria-label={props.label}
    aria-hidden={props.label ? undefined : "true"}
  >
    <path d={props.d} fill="currentColor" />
  </svg>
);
const PLUG = "M5 1h1.5v3h3V1H11v3h1v3a4 4 0 0 1-3.25 3.93V15h-1.5v-4.07A4 4 0 0 1 4 7V4h1z";
const BLUETOOTH = "M7.5 1l4 3.5-3 3 3 3-4 3.5V9.3L5 11.5l-1-1L7 7.5 4 4.5l1-1 2.5 2.2zM9 4.2v2.3l1.3-1.2zm0 5.3v2.3l1.3-1.1z";
const BLUETOOTH_OFF = "M2 2.7l1-1 11 11-1 1-3-3-2.5 2.3V9.3L5 11.5l-1-1L7 7.5 2 2.7zM7.5 1l4 3.5-2 2-1-1 1-1L9 4.2V5L7.5 3.5z";
const LIGHTNING = "M9 1L3 9h4l-1 6 6-8H8z";
const CHECK = "M6.2 11.4L2.8 8l1.1-1.1 2.3 2.3 5.9-5.9 1.1 1.1z";
const RETRY = "M8 2a6 6 0 1 0 6 6h-1.6A4.4 4.4 0 1 1 8 3.6V6l3.5-3.2L8 0z";
const ALERT = "M8 1l7 13H1zm-.8 5v4h1.6V6zm0 5v1.6h1.6V11z";
const BATTERY = "M1 5h12v2h1.5v2H13v2H1zm1.5 1.5v3h9v-3z";

const Spinner: Component = () => <span class="spinner" aria-hidden="true" />;

/** The brand mark: a map pin whose hole is cut out with a mask. */
const BrandMark: Component = () => (
  <svg class="brand-mark" viewBox="0 0 48 64" aria-hidden="true">
    <defs>
      <mask id="tarnell-pin-mask">
        <rect width="48" height="64" fill="white" />
        <circle cx="24" cy="22" r="8" fill="black" />
      </mask>
    </defs>
    <path d="M24 2C12.4 2 4 10.6 4 22c0 15 20 40 20 40s20-25 20-40C44 10.6 35.6 2 24 2z" fill="var(--accent)" mask="url(#tarnell-pin-mask)" />
  </svg>
);

// ---- the page --------------------------------------------------------------------------------

/** Which of the page's two screens shows. */
export type Screen = "looking" | "boards";
export const [ScreenContext, useScreen] = defineContext<Accessor<Screen>>("Screen");
/** The keyboard whose logs link was used last: its card is kept above the logs sheet. */
export const [RevealContext, useReveal] = defineContext<[Accessor<string | null>, (id: string | null) => void]>("Reveal");

const Looking: Component = () => {
  const scan = useScan();
  return (
    <div class="kb-screen kb-looking">
      <BrandMark />
      <h1 class="wordmark">Tarnell</h1>
      <Show
        when={scan() === "failed"}
        fallback={
          <p class="looking">
            <Spinner />
            Looking for compatible keyboards
          </p>
        }
      >
        <p class="looking is-alert" role="alert">
          <Glyph d={ALERT} />
          Can't look for keyboards. Restart Tarnell.
        </p>
      </Show>
    </div>
  );
};

/** Scrolls the window so that the card's actions sit 16 px above the logs sheet. */
function scroll_above_sheet(card: HTMLElement) {
  const sheet = document.getElementById("logs");
  const actions = card.querySelector(".board-actions");
  if (sheet === null || actions === null) return;
  const bottom = actions.getBoundingClientRect().bottom;
  const top = window.scrollY + bottom - (window.innerHeight - sheet.offsetHeight) + 16;
  window.scrollTo({ top: Math.max(0, top) });
}

const BoardCard: Component<{ card: Card }> = (props) => {
  const connection = useConnection();
  const logs = useLogs();
  const flash = useFlash();
  const navigate = useNavigate();
  let element!: HTMLLIElement;

  const device = () => primary(props.card);
  const kind = () => card_kind(props.card);
  const ids = () => [props.card.usb?.id, props.card.ble?.id].filter((id): id is string => id !== undefined);
  const is_ours = () => {
    const live = connection.connection().device;
    return live !== null && ids().includes(live.id);
  };
  const state = (): "live" | "connecting" | "failed" | "idle" => {
    const record = connection.connection();
    if (is_ours() && record.status === "Ready") return "live";
    if (connection.connecting().has(device().id) || (is_ours() && record.status === "Connecting")) return "connecting";
    if (connection.failure(device().id) !== undefined) return "failed";
    return "idle";
  };
  const battery = () => {
    const live = connection.connection().device;
    return is_ours() && live !== null ? live.battery : device().battery;
  };
  const parts = () => battery_parts(device(), battery());
  const pinned = () => ids().some((id) => matches_pin(connection.find_device(id) ?? device(), connection.pinned()));
  // A keyboard the program could never recognise again is not pinned in place of another.
  const own_key = () =>
    [props.card.usb, props.card.ble].map((entry) => (entry === undefined ? null : pin_key_of(entry))).find((key) => key !== null) ?? null;
  const picture = () => (device().model === null ? undefined : `/boards/${board_of(device().model as KeyboardModel).slug}.png`);

  // A flash link waiting for its keyboard turns every card that can be flashed into a flash choice.
  const flashes = () => kind() === "flash" || (flash.links.pending !== undefined && kind() === "connect");
  const act = () => {
    if (flashes()) {
      flash.choose(device());
      navigate("/flash");
      return;
    }
    if (state() === "connecting" || state() === "live") return;
    void connection.connect(device().id);
  };
  const [, set_reveal] = useReveal();
  const open_logs = () => {
    set_reveal(device().id);
    logs.open_sheet(device().id);
    // The sheet reveals its row on the next frame; the card is placed above it after that.
    requestAnimationFrame(() => requestAnimationFrame(() => scroll_above_sheet(element)));
  };

  const link: () => JSX.Element = () => (
    <Switch>
      <Match when={kind() === "flash"}>
        <Glyph d={LIGHTNING} />
        Ready to flash
      </Match>
      <Match when={kind() === "away"}>
        <Glyph d={BLUETOOTH_OFF} />
        not in range
      </Match>
      <Match when={true}>
        <Show when={props.card.usb !== undefined}>
          <Glyph d={PLUG} />
          USB
        </Show>
        <Show when={props.card.usb !== undefined && props.card.ble !== undefined}>
          <span class="sep">·</span>
        </Show>
        <Show when={props.card.ble !== undefined}>
          <Glyph d={BLUETOOTH} />
          Bluetooth
        </Show>
      </Match>
    </Switch>
  );

  return (
    <li
      ref={element}
      class="board"
      classList={{ "is-away": kind() === "away", "is-auto": pinned() }}
      data-id={device().id}
    >
      <div class="board-art">
        <Show when={picture()}>{(src) => <img src={src()} width="112" height="112" alt="" />}</Show>
      </div>
      <div class="board-name">{display_name(device())}</div>
      <div class="board-link">{link()}</div>
      <Show when={parts().length > 0}>
        <div class="batt">
          <For each={parts()}>
            {(part) => (
              <span class="half" classList={{ "is-low": is_low(part) }}>
                <Glyph
                  d={BATTERY}
                  label={`${part.label}${part.charging ? ", charging" : is_low(part) ? ", low" : ""}`}
                />
                {part.value}%
              </span>
            )}
          </For>
        </div>
      </Show>
      <Show when={kind() === "cable"}>
        <p class="board-note">To connect, plug in its USB cable.</p>
      </Show>
      <Show when={kind() === "away"}>
        <p class="board-note">Switch it on or bring it closer.</p>
      </Show>
      <Show when={battery().charge_unstable}>
        <p class="board-note is-alert">Charging unstable on this USB port. Try another port.</p>
      </Show>
      <Show when={low_note(parts())}>{(note) => <p class="board-note">{note()}</p>}</Show>
      <Show when={state() === "failed"}>
        <p class="board-note is-alert">
          Couldn't connect. Check the{" "}
          <button type="button" class="text-link" onClick={open_logs}>
            logs
          </button>
        </p>
      </Show>
      <Show when={kind() === "flash" || kind() === "connect"}>
        <div class="board-actions">
          <button
            type="button"
            class="btn btn-primary"
            classList={{ "is-busy": state() === "connecting", "is-done": state() === "live" }}
            aria-disabled={!flashes() && (state() === "connecting" || state() === "live") ? "true" : undefined}
            onClick={act}
          >
            <Switch>
              <Match when={flashes()}>
                <Glyph d={LIGHTNING} />
                Flash
              </Match>
              <Match when={state() === "connecting"}>
                <Spinner />
                Connecting…
              </Match>
              <Match when={state() === "live"}>
                <Glyph d={CHECK} />
                Connected
              </Match>
              <Match when={state() === "failed"}>
                <Glyph d={RETRY} />
                Retry
              </Match>
              <Match when={true}>Connect</Match>
            </Switch>
          </button>
        </div>
      </Show>
      <Show when={kind() !== "flash"}>
        <label class="auto">
          <input
            type="checkbox"
            checked={pinned()}
            onChange={(event) => {
              const on = event.currentTarget.checked;
              // The box shows what the program stored, not the click.
              event.currentTarget.checked = pinned();
              if (!on) void connection.set_pinned(null);
              else if (own_key() !== null) void connection.set_pinned(own_key());
            }}
          />
          Connect automatically
        </label>
      </Show>
    </li>
  );
};

const LINK_NOTICES: Record<LinkNotice, string> = {
  NoMatch: "There's no keyboard that matches this layout. Connect it first.",
  Choose: "Choose which keyboard to flash this layout to.",
  Busy: "A flash is already running. Open the layout from Pellum again once it's done.",
};

/** A flash link that waits for its keyboard, or could not be taken (shown on the flash page too, where a running flash keeps the window). */
export const LinkNoticeBar: Component = () => {
  const flash = useFlash();
  return (
    <Show when={flash.links.notice}>
      {(notice) => (
        <div class="link-notice" role="status">
          <p>{LINK_NOTICES[notice()]}</p>
          <button type="button" class="button button-ghost" onClick={flash.dismiss_link_notice}>
            Dismiss
          </button>
        </div>
      )}
    </Show>
  );
};

const Boards: Component<{ cards: Card[] }> = (props) => (
  <div class="kb-screen" classList={{ "is-many": props.cards.length > 4 }}>
    <header class="picker-head">
      <h1 class="picker-title">Tarnell wants to connect</h1>
    </header>
    <ul class="boards">
      <For each={props.cards}>{(card) => <BoardCard card={card} />}</For>
    </ul>
  </div>
);

export const KeyboardsPage: Component = () => {
  const connection = useConnection();
  if (!bridge.is_desktop()) return <WebConnect />;
  const cards = () => cards_of(connection.devices());
  const screen = (): Screen => (cards().length > 0 ? "boards" : "looking");
  const reveal = createSignal<string | null>(null);
  return (
    <ScreenContext.Provider value={screen}>
      <RevealContext.Provider value={reveal}>
        <section class="keyboards">
          <LinkNoticeBar />
          <Show when={screen() === "boards"} fallback={<Looking />}>
            <Boards cards={cards()} />
          </Show>
        </section>
      </RevealContext.Provider>
    </ScreenContext.Provider>
  );
};
