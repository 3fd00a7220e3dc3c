// The freeze notice in the window's corner: shown while the keyboard that recorded a freeze is
// the live one, with the two ways to hand its report to the maker.
import { type Component, createSignal, onMount, Show } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { FreezeNotice as Notice } from "../bridge/records";
import { useConnection } from "../stores/connection";

const two = (n: number) => String(n).padStart(2, "0");

/** "2026-12-13 21:04:05 +01:00": the local date and time and the offset from UTC. */
export function written_at(now: Date): string {
  const date = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  const time = `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
  const ahead = -now.getTimezoneOffset();
  const sign = ahead < 0 ? "-" : "+";
  const offset = Math.abs(ahead);
  return `${date} ${time} ${sign}${two(Math.floor(offset / 60))}:${two(offset % 60)}`;
}

/** "2026-12-13-210405": completes the report's file name. */
export function report_stamp(now: Date): string {
  const date = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  return `${date}-${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
}

export const FreezeNoticeCard: Component = () => {
  const connection = useConnection();
  const [notice, set_notice] = createSignal<Notice | null>(null);
  const [busy, set_busy] = createSignal(false);
  const [error, set_error] = createSignal<string | null>(null);

  // Subscribed before the first load, so no change falls between the two; the card lives as long
  // as the window.
  onMount(() => {
    void bridge.listen_event("freeze-notice", (payload) => set_notice(payload ?? null)).then(async () => {
      const current = await bridge.get_freeze_notice();
      if (current !== undefined) set_notice(current);
    });
  });

  const shown = () => {
    const current = notice();
    const record = connection.connection();
    return current !== null && record.status === "Ready" && record.device?.id === current.device_id;
  };

  const report = async (send: boolean) => {
    if (busy()) return;
    set_busy(true);
    set_error(null);
    const now = new Date();
    const args = { written: written_at(now), stamp: report_stamp(now) };
    const outcome = send ? await bridge.send_freeze_report(args) : await bridge.save_freeze_report(args);
    if (outcome.kind === "failed") set_error(outcome.error);
    else if (outcome.kind === "unavailable") set_error("Reports need the desktop program.");
    set_busy(false);
  };

  return (
    <Show when={shown()}>
      <aside class="freeze-notice notice-card" role="status" aria-labelledby="freeze-notice-text">
        <p class="modal-body" id="freeze-notice-text">
          Your keyboard experienced an internal error.
        </p>
        <Show when={error()}>{(text) => <p class="modal-body freeze-error">{text()}</p>}</Show>
        <div class="modal-actions">
          <button type="button" class="button" disabled={busy()} onClick={() => void report(false)}>
            Save the report
          </button>
          <button type="button" class="button button-primary" disabled={busy()} onClick={() => void report(true)}>
            Send the report
          </button>
        </div>
      </aside>
    </Show>
  );
};
