// The corner notice of a keyboard that recorded an internal error, with the two report actions.
import { type Component, createSignal, Show } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { FreezeNotice } from "../bridge/records";
import { useConnection } from "../stores/connection";

const two = (n: number) => String(n).padStart(2, "0");
const local_date = (d: Date) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;

/** The report's "written" line: local date and time with the offset from UTC. */
export function written_text(d: Date): string {
  const offset = -d.getTimezoneOffset();
  const sign = offset < 0 ? "-" : "+";
  const abs = Math.abs(offset);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  return `${local_date(d)} ${time} ${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
}

/** What completes the report's file name: the local date and the time written together. */
export const stamp_text = (d: Date) => `${local_date(d)}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;

export function createFreezeNotice() {
  const [notice, set_notice] = createSignal<FreezeNotice | null>(null);
  const [busy, set_busy] = createSignal(false);
  const [error, set_error] = createSignal<string | null>(null);
  return {
    notice,
    busy,
    error,
    subscribe: () => bridge.listen_event("freeze-notice", (n) => set_notice(n)),
    async load() {
      const n = await bridge.get_freeze_notice();
      if (n !== undefined) set_notice(n);
    },
    async report(send: boolean) {
      if (busy()) return;
      set_busy(true);
      set_error(null);
      const now = new Date();
      const args = { written: written_text(now), stamp: stamp_text(now) };
      const outcome = await (send ? bridge.send_freeze_report(args) : bridge.save_freeze_report(args));
      if (outcome.kind !== "ok") set_error(outcome.kind === "failed" ? outcome.error : "Reports need the desktop app.");
      set_busy(false);
    },
  };
}
export type FreezeNoticeState = ReturnType<typeof createFreezeNotice>;

export const FreezeNoticeCard: Component<{ state: FreezeNoticeState }> = (props) => {
  const connection = useConnection();
  const shown = () => {
    const n = props.state.notice();
    const record = connection.connection();
    return n !== null && record.status === "Ready" && record.device?.id === n.device_id;
  };
  return (
    <Show when={shown()}>
      <aside class="notice-card freeze-notice" role="status" aria-labelledby="freeze-notice-text">
        <p class="modal-body" id="freeze-notice-text">
          Your keyboard experienced an internal error.
        </p>
        <Show when={props.state.error()}>{(text) => <p class="modal-body freeze-error">{text()}</p>}</Show>
        <div class="modal-actions">
          <button type="button" class="button" onClick={() => void props.state.report(false)}>
            Save the report
          </button>
          <button type="button" class="button button-primary" onClick={() => void props.state.report(true)}>
            Send the report
          </button>
        </div>
      </aside>
    </Show>
  );
};
