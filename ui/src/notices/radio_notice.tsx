// The corner notice that offers newer radio firmware for the wireless keyboard. Away from the flash
// page it follows the live keyboard's offer; on the flash page, the last offer for the page's target.
import { useLocation, useNavigate } from "@solidjs/router";
import { type Component, createSignal, Show } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { DeviceInfo, RadioOffer } from "../bridge/records";
import { type DeviceMap, useConnection } from "../stores/connection";
import { is_busy, useFlash } from "../stores/flash_store";
import { render_notes } from "./markdown";

export function createRadioNotice() {
  const [offer, set_offer] = createSignal<RadioOffer | null>(null);
  const [last, set_last] = createSignal<RadioOffer | null>(null);
  const [dismissed, set_dismissed] = createSignal<string | null>(null);
  const [hidden_on_flash, set_hidden_on_flash] = createSignal<string | null>(null);
  const [show_notes, set_show_notes] = createSignal(false);
  const read_last = async () => {
    const l = await bridge.last_radio_offer();
    if (l !== undefined) set_last(l);
  };
  return {
    offer,
    last,
    dismissed,
    set_dismissed,
    hidden_on_flash,
    set_hidden_on_flash,
    show_notes,
    set_show_notes,
    subscribe: () =>
      bridge.listen_event("radio-offer", (o) => {
        set_offer(o);
        void read_last();
      }),
    async load() {
      const o = await bridge.get_radio_offer();
      if (o !== undefined) set_offer(o);
      await read_last();
    },
  };
}
export type RadioNoticeState = ReturnType<typeof createRadioNotice>;

const is_bootloader = (d: DeviceInfo) => typeof d.kind === "object" && "Bootloader" in d.kind;
/** An entry of the wireless keyboard over Bluetooth. */
const over_the_air = (d: DeviceInfo) => d.transport === "Ble" && d.model === "WirelessCorvane";
/** An entry of the wireless keyboard on its cable: running its firmware, or in its bootloader. */
const on_the_cable = (d: DeviceInfo) =>
  d.transport === "Usb" && (d.model === "WirelessCorvane" || (typeof d.kind === "object" && d.kind.Bootloader === "TindralV2"));

/**
 * The target's entry on the other transport, by the program's rule: nothing ties the wireless
 * keyboard's two entries together, so only exactly one over Bluetooth and exactly one on the cable,
 * that one running its firmware, make a pair. The target counts with its own values.
 */
export function counterpart(target: DeviceInfo, devices: DeviceMap): DeviceInfo | undefined {
  const entries = [...Object.values(devices).filter((d) => d.id !== target.id), target];
  const air = entries.filter(over_the_air);
  const cable = entries.filter(on_the_cable);
  if (air.length !== 1 || cable.length !== 1 || is_bootloader(cable[0])) return undefined;
  if (target.id === cable[0].id) return air[0];
  if (target.id === air[0].id) return cable[0];
  return undefined;
}

/** On the flash page the cable note is worked out again from what is plugged in now. */
export function needs_cable(target: DeviceInfo, devices: DeviceMap): boolean {
  return over_the_air(target) && !Object.values(devices).some(on_the_cable);
}

export const RadioNoticeCard: Component<{ state: RadioNoticeState }> = (props) => {
  const connection = useConnection();
  const flash = useFlash();
  const location = useLocation();
  const navigate = useNavigate();
  const on_flash = () => location.pathname === "/flash";

  const shown = (): RadioOffer | undefined => {
    const s = props.state;
    if (!on_flash()) {
      const o = s.offer();
      const record = connection.connection();
      if (o === null || record.status !== "Ready" || record.device?.id !== o.device_id || o.version === s.dismissed()) return undefined;
      return o;
    }
    const o = s.last();
    const f = flash.state;
    const target = f.target;
    if (o === null || target === undefined || f.working) return undefined;
    if (f.snapshot.state !== "SelectingFirmware" || f.snapshot.firmware !== null) return undefined;
    const ids = [target.id, counterpart(target, connection.devices())?.id];
    if (!ids.includes(o.device_id) || o.version === s.hidden_on_flash()) return undefined;
    return { ...o, needs_cable: needs_cable(target, connection.devices()) };
  };

  const dismiss = (o: RadioOffer) => {
    if (on_flash()) {
      props.state.set_hidden_on_flash(o.version);
      return;
    }
    props.state.set_dismissed(o.version);
    void bridge.dismiss_radio_offer(o.version);
  };
  const update = (o: RadioOffer) => {
    if (is_busy(flash.state.snapshot.state) || flash.state.working) return;
    if (on_flash()) {
      props.state.set_hidden_on_flash(o.version);
      void flash.fetch_radio();
      return;
    }
    const live = connection.connection().device;
    if (connection.connection().status !== "Ready" || live === null) return;
    props.state.set_dismissed(o.version);
    flash.choose_for_radio(live);
    navigate("/flash");
  };

  return (
    <Show when={shown()}>
      {(o) => (
        <aside class="notice-card radio-notice" role="status" aria-labelledby="radio-notice-title">
          <h2 class="modal-title" id="radio-notice-title">
            Radio firmware {o().version} is available
          </h2>
          <Show when={o().needs_cable}>
            <p class="modal-body">Connect the keyboard with the USB cable and connect both halves with their cable.</p>
          </Show>
          <Show when={(o().notes ?? "") !== ""}>
            <button type="button" class="text-link" onClick={() => props.state.set_show_notes((v) => !v)}>
              {props.state.show_notes() ? "Hide release notes" : "Release notes"}
            </button>
            <Show when={props.state.show_notes()}>
              <div class="changelog" innerHTML={render_notes(o().notes ?? "")} />
            </Show>
          </Show>
          <div class="modal-actions">
            <button type="button" class="button button-ghost" onClick={() => dismiss(o())}>
              Dismiss
            </button>
            <button type="button" class="button button-primary" onClick={() => update(o())}>
              Update
            </button>
          </div>
        </aside>
      )}
    </Show>
  );
};
