// The logs sheet: slides up over the page, follows the tail, filters problems, copies and saves.
import { type Component, createEffect, createMemo, createSignal, For, on, onCleanup, Show } from "solid-js";
import * as bridge from "../../bridge/bridge";
import type { LogEntry, LogLevel } from "../../bridge/records";
import { SUPPORT_EMAIL } from "../../shell/links";
import { export_stamp, local_hms, log_file_name, since_line } from "./format";
import { is_problem, log_topic, useLogs } from "../../stores/logs_store";
import "./logs.css";

/** How long "Copied", "Saved" and their failures stay before the buttons return to idle. */
export const RESULT_SHOWN_MS = 2500;
/** Within this many pixels of the bottom the list counts as following the tail. */
const AT_END_SLACK_PX = 24;

const LEVEL_CLASS: Record<LogLevel, string> = {
  Error: "is-error",
  Warn: "is-warning",
  Info: "is-info",
  Debug: "is-debug",
  Trace: "is-debug",
};

type Result = "idle" | "done" | "failed";

const Warning: Component = () => (
  <svg class="lvl-icon" viewBox="0 0 16 16" aria-hidden="true">
    <path d="M8 1.5 15 14H1zM7.25 6v4h1.5V6zm0 5.25v1.5h1.5v-1.5z" fill="currentColor" />
  </svg>
);

const Row: Component<{ entry: LogEntry; new_since: number }> = (props) => {
  const problem = () => props.entry.level === "Error" || props.entry.level === "Warn";
  const at = () => new Date(props.entry.at_ms);
  return (
    <li
      id={`log-entry-${props.entry.seq}`}
      role="article"
      class={`entry ${LEVEL_CLASS[props.entry.level]}`}
      classList={{ "is-new": props.entry.seq > props.new_since }}
      tabindex="-1"
    >
      <span class="lvl">
        <Show when={problem()}>
          <Warning />
          <span class="sr-only">{props.entry.level === "Error" ? "Error: " : "Warning: "}</span>
        </Show>
      </span>
      <time datetime={at().toISOString()}>{local_hms(at())}</time>
      <span class="topic">{log_topic(props.entry.target)}</span>
      <span class="msg">
        {props.entry.message}
        <Show when={props.entry.detail}>{(detail) => <span class="detail">{detail()}</span>}</Show>
      </span>
    </li>
  );
};

export const LogsPanel: Component = () => {
  const logs = useLogs();
  const [problems_only, set_problems_only] = createSignal(false);
  // Nothing counts as new before the sheet first opens.
  const [new_since, set_new_since] = createSignal(Number.MAX_SAFE_INTEGER);
  const [at_end, set_at_end] = createSignal(true);
  const [show_jump, set_show_jump] = createSignal(false);
  const [copy, set_copy] = createSignal<Result>("idle");
  const [save, set_save] = createSignal<Result>("idle");
  const [status, set_status] = createSignal("");
  let list!: HTMLDivElement;
  let remembered: Element | null = null;

  const shown = createMemo(() => (problems_only() ? logs.entries().filter(is_problem) : logs.entries()));
  const problem_count = createMemo(() => logs.entries().filter(is_problem).length);
  const last_seq = () => {
    const entries = logs.entries();
    return entries.length === 0 ? 0 : entries[entries.length - 1].seq;
  };

  const measure_end = () => set_at_end(list.scrollHeight - list.clientHeight - list.scrollTop < AT_END_SLACK_PX);
  const scroll_to_end = () => {
    list.scrollTop = list.scrollHeight;
    set_at_end(true);
    set_show_jump(false);
  };

  // New rows keep a list that follows the tail at its end; otherwise they bring up "New entries".
  // Compared by the newest row's number: once the list is full its length no longer grows.
  createEffect(
    on(
      () => {
        const rows = shown();
        return rows.length === 0 ? 0 : rows[rows.length - 1].seq;
      },
      (newest, previous) => {
        // A closed sheet is brought to its end when it opens; scrolling it now would only cost a layout.
        if (previous === undefined || newest <= previous || !logs.open()) return;
        if (at_end()) requestAnimationFrame(scroll_to_end);
        else set_show_jump(true);
      },
    ),
  );

  const reveal_row = (device: string): boolean => {
    const entries = logs.entries();
    for (let i = entries.length - 1; i >= 0; i--) {
      const entry = entries[i];
      if (entry.level !== "Error" || entry.device !== device) continue;
      const row = document.getElementById(`log-entry-${entry.seq}`);
      if (row === null) return false;
      list.scrollTop = row.offsetTop - (list.clientHeight - row.offsetHeight) / 2;
      measure_end();
      row.classList.remove("is-target");
      void row.offsetWidth; // restarts the pulse
      row.classList.add("is-target");
      row.focus();
      const card = remembered?.closest(".board");
      const actions = card?.querySelector(".board-actions");
      if (actions) remembered = actions;
      return true;
    }
    return false;
  };

  createEffect(
    on(
      () => [logs.open(), logs.reveal()] as const,
      ([open, reveal], previous) => {
        const was_open = previous?.[0] ?? false;
        if (!open) {
          if (was_open && remembered !== null && remembered.isConnected) (remembered as HTMLElement).focus?.();
          remembered = null;
          return;
        }
        const just_opened = !was_open;
        if (!just_opened && reveal === undefined) return;
        remembered = document.activeElement;
        if (reveal !== undefined) set_problems_only(false);
        set_new_since(last_seq());
        requestAnimationFrame(() => {
          const found = reveal !== undefined && reveal_row(reveal);
          if (!found && just_opened) scroll_to_end();
        });
      },
    ),
  );

  const choose_filter = (problems: boolean) => {
    set_problems_only(problems);
    set_new_since(last_seq());
    requestAnimationFrame(scroll_to_end);
  };

  // One reset per button; a newer result replaces the older pending one.
  const timers: Record<"copy" | "save", number | undefined> = { copy: undefined, save: undefined };
  const show_result = (which: "copy" | "save", result: Result, text: string) => {
    (which === "copy" ? set_copy : set_save)(result);
    set_status(text);
    clearTimeout(timers[which]);
    timers[which] = window.setTimeout(() => {
      (which === "copy" ? set_copy : set_save)("idle");
      set_status("");
    }, RESULT_SHOWN_MS);
  };
  onCleanup(() => {
    clearTimeout(timers.copy);
    clearTimeout(timers.save);
  });

  const export_times = () => ({
    exportedAt: export_stamp(Date.now()),
    startedAt: export_stamp(logs.started_ms() ?? 0),
  });
  const do_copy = async () => {
    const outcome = await bridge.copy_logs(export_times());
    if (outcome.kind === "ok") show_result("copy", "done", "Logs copied.");
    else show_result("copy", "failed", "Couldn't copy the logs.");
  };
  const do_save = async () => {
    const outcome = await bridge.save_logs({ fileName: log_file_name(new Date()), ...export_times() });
    if (outcome.kind === "ok") {
      if (outcome.value) show_result("save", "done", "Logs saved.");
      return;
    }
    show_result("save", "failed", "Couldn't save the logs.");
  };

  return (
    <section
      id="logs"
      class="sheet"
      classList={{ "is-open": logs.open(), "is-full": logs.full() }}
      aria-labelledby="logs-title"
      aria-hidden={logs.open() ? undefined : "true"}
    >
      <div class="sheet-head">
        <div class="sheet-title">
          <h2 id="logs-title">Logs</h2>
          <p class="sheet-since">{since_line(logs.started_ms(), logs.entries().length, new Date())}</p>
        </div>
        <div class="sheet-tools">
          <div class="filter" role="group" aria-label="Show">
            <button type="button" aria-pressed={!problems_only()} onClick={() => choose_filter(false)}>
              All
            </button>
            <button type="button" aria-pressed={problems_only()} onClick={() => choose_filter(true)}>
              Problems
              <span class="count" hidden={problem_count() === 0}>
                {problem_count() === 0 ? "" : problem_count()}
              </span>
            </button>
          </div>
          <button type="button" class="btn btn-small" classList={{ "is-done": copy() === "done" }} onClick={do_copy}>
            {copy() === "done" ? (
              <>
                <svg class="check" viewBox="0 0 16 16" aria-hidden="true">
                  <path d="m3 8.5 3 3 7-7" stroke="currentColor" stroke-width="2" fill="none" />
                </svg>
                Copied
              </>
            ) : (
              <>
                {copy() === "failed" ? "Couldn't copy" : "Copy"}
                <span class="wide"> all</span>
              </>
            )}
          </button>
          <button type="button" class="btn btn-small" classList={{ "is-done": save() === "done" }} onClick={do_save}>
            {save() === "done" ? (
              "Saved"
            ) : (
              <>
                {save() === "failed" ? "Couldn't save" : "Save"}
                <span class="wide"> to file</span>
              </>
            )}
          </button>
          <button
            type="button"
            class="sheet-icon"
            aria-label={logs.full() ? "Shrink logs" : "Expand logs"}
            onClick={() => logs.toggle_full()}
          >
            <svg viewBox="0 0 16 16" aria-hidden="true">
              <path d={logs.full() ? "M4 6l4 4 4-4" : "M4 10l4-4 4 4"} stroke="currentColor" stroke-width="1.5" fill="none" />
            </svg>
          </button>
          <button type="button" class="sheet-icon" aria-label="Close logs" onClick={() => logs.close()}>
            <svg viewBox="0 0 16 16" aria-hidden="true">
              <path d="m4 4 8 8m0-8-8 8" stroke="currentColor" stroke-width="1.5" />
            </svg>
          </button>
        </div>
      </div>
      <div class="log-wrap" ref={list} onScroll={() => {
        measure_end();
        if (at_end()) set_show_jump(false);
      }}>
        {/* The log's role takes the list's: each row is an entry of its own. */}
        <ol class="log" role="log" aria-labelledby="logs-title">
          <For each={shown()}>{(entry) => <Row entry={entry} new_since={new_since()} />}</For>
          <Show when={shown().length === 0}>
            <li class="log-empty" role="article">{problems_only() ? "No problems since Tarnell started." : "Nothing logged yet."}</li>
          </Show>
        </ol>
      </div>
      <Show when={show_jump()}>
        <button type="button" class="jump" onClick={scroll_to_end}>
          New entries
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <path d="M8 3v9m-4-4 4 4 4-4" stroke="currentColor" stroke-width="1.5" fill="none" />
          </svg>
        </button>
      </Show>
      <p class="sheet-foot">
        Something not working? Copy the logs and send them to <a
          href={`mailto:${SUPPORT_EMAIL}`}
          on:click={(event) => {
            // The mail program opens outside the application, never inside the page.
            event.preventDefault();
            void bridge.open_external(`mailto:${SUPPORT_EMAIL}`);
          }}
        >
          {SUPPORT_EMAIL}
        </a>
      </p>
      <p class="sr-only" role="status" aria-live="polite">
        {status()}
      </p>
    </section>
  );
};
