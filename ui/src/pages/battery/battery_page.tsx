// The battery pages: the live recording ("/battery"), the stored sessions ("/battery/sessions"),
// one session ("/battery/sessions/:id") and the statistics over all sessions ("/battery/stats").
import { A, useNavigate, useParams } from "@solidjs/router";
import { type Component, createMemo, createResource, createSignal, For, type JSX, onCleanup, Show } from "solid-js";
import * as bridge from "../../bridge/bridge";
import type { BatterySession, ChargerPhase, HalfSample, HalfStats, Sample, SessionClass, SessionSummary, StatsRange } from "../../bridge/records";
import { useBattery } from "../../stores/battery_store";
import { useConnection } from "../../stores/connection";
import { BatteryCharts, cut_window, type Window } from "./battery_chart";
import * as F from "./battery_format";
import { half_stats } from "./battery_stats";

export const PAGE_SIZE = 100;
const SIDES = ["left", "right"] as const;
type Side = (typeof SIDES)[number];
const SIDE_NAME: Record<Side, string> = { left: "Left half", right: "Right half" };

const transport_text = (session: BatterySession) => (session.transport === "usb" ? "USB" : "Bluetooth");

/** One class for a session: the halves' class when they agree, idle halves left aside, else mixed. */
export function session_class(left: SessionClass, right: SessionClass): SessionClass {
  const active = [left, right].filter((c) => c !== "idle");
  if (active.length === 0) return "idle";
  return active.every((c) => c === active[0]) ? active[0] : "mixed";
}

/** The pager's caption and bounds for n samples, the page clamped to the last one. */
export function pager(page: number, n: number) {
  const pages = Math.max(1, Math.ceil(n / PAGE_SIZE));
  const shown = Math.min(Math.max(1, page), pages);
  return { page: shown, pages, caption: `Page ${shown} of ${pages} · ${n} samples`, first: shown === 1, last: shown === pages };
}

const range_text = (range: StatsRange, write: (v: number) => string, unit: string) =>
  range.min === null || range.max === null ? F.DASH : `${write(range.min)} … ${write(range.max)} ${unit}`;

// ---- small views -----------------------------------------------------------------------------

const Tabs: Component = () => (
  <nav class="battery-tabs" aria-label="Battery pages">
    <A href="/battery" end activeClass="is-on">
      Live
    </A>
    <A href="/battery/sessions" end activeClass="is-on">
      Sessions
    </A>
    <A href="/battery/stats" end activeClass="is-on">
      Stats
    </A>
  </nav>
);

const Frame: Component<{ children: JSX.Element }> = (props) => (
  <section class="page battery-page">
    <header class="page-header battery-header">
      <h1>Battery telemetry</h1>
      <Tabs />
    </header>
    {props.children}
  </section>
);

const Tile: Component<{ label: string; value: JSX.Element; sub?: string }> = (props) => (
  <div class="battery-tile">
    <dt>{props.label}</dt>
    <dd>
      <span class="battery-tile-value">{props.value}</span>
      <Show when={props.sub}>
        <span class="battery-sub">{props.sub}</span>
      </Show>
    </dd>
  </div>
);

const Dot: Component<{ side: Side }> = (props) => <span class={`battery-dot is-${props.side}`} aria-hidden="true" />;

const Pill: Component<{ class: SessionClass }> = (props) => <span class={`battery-pill ${props.class}`}>{props.class}</span>;

/** A card of label and value rows. */
const Card: Component<{ title: string; side?: Side; rows: [string, JSX.Element, string?][] }> = (props) => (
  <section class="battery-card" aria-label={props.title}>
    <h3>
      <Show when={props.side}>{(side) => <Dot side={side()} />}</Show>
      {props.title}
    </h3>
    <dl>
      <For each={props.rows}>
        {([label, value, sub]) => (
          <div class="battery-row">
            <dt>{label}</dt>
            <dd>
              {value}
              <Show when={sub}>
                <span class="battery-sub">{sub}</span>
              </Show>
            </dd>
          </div>
        )}
      </For>
    </dl>
  </section>
);

function phase_rows(phases: { phase: ChargerPhase; seconds: number }[]): [string, string][] {
  return phases.map((p) => [`Time ${F.phase_text(p.phase)}`, F.duration(p.seconds)]);
}

/** The rows of one half's statistics, stored or running. */
function stats_rows(stats: HalfStats, running = false): [string, JSX.Element, string?][] {
  const charge = stats.first_soc === null ? F.DASH : `${stats.first_soc} → ${stats.last_soc} %`;
  const change = stats.soc_delta === null ? F.DASH : `${stats.soc_delta > 0 ? "+" : ""}${stats.soc_delta} %`;
  const runtime = stats.projected_runtime_h === null ? F.DASH : F.duration(stats.projected_runtime_h * 3600);
  return [
    ["Duration", F.duration(stats.duration_s)],
    ["Charge", charge],
    ...(running ? ([["Change", change]] as [string, string][]) : []),
    ["Charge rate", F.charge_rate(stats.soc_rate_per_h)],
    ["Voltage", range_text(stats.voltage, (v) => (v / 1000).toFixed(3), "V")],
    ["Current", range_text(stats.current, (v) => v.toFixed(0), "mA")],
    ["Temperature", range_text(stats.temp, (v) => (v / 100).toFixed(1), "°C")],
    ["Discharged", F.energy(stats.mah_discharged)],
    ["Charged", F.energy(stats.mah_charged)],
    ["Projected runtime", runtime, "full battery at this rate"],
    ["Unknown samples", String(stats.unknown_samples)],
    ...phase_rows(stats.phase_seconds),
  ];
}

function half_rows(half: HalfSample): [string, JSX.Element, string?][] {
  const vbus = half.vbus === null ? undefined : half.vbus ? "source attached" : "no source";
  return [
    ["Charge", half.soc === null ? F.DASH : `${half.soc} %`],
    ["Voltage", F.volts(half.voltage_mv)],
    ["Current", F.milliamps(half.current_ma)],
    ["Charger", F.charger_text(half)],
    ["Temperature", F.celsius(half.temp_cdeg)],
    ["Time to empty", F.minutes(half.tte_min)],
    ["Time to full", F.minutes(half.ttf_min)],
    ["Source", half.source === null ? F.DASH : F.SOURCE_TEXT[half.source], vbus],
    ["Charging", half.charging === null ? F.DASH : half.charging ? "yes" : "no"],
  ];
}

const SessionMeta: Component<{ session: BatterySession; ended?: boolean }> = (props) => (
  <p class="battery-meta">
    {transport_text(props.session)}
    <For each={SIDES}>
      {(side) => {
        const soc = () => (side === "left" ? props.session.lastLeftSoc : props.session.lastRightSoc);
        return (
          <span class="battery-meta-half">
            <Dot side={side} />
            <span class="sr-only">{SIDE_NAME[side]} </span>
            {soc() === null ? F.DASH : `${soc()} %`}
          </span>
        );
      }}
    </For>
    <Show when={props.ended && props.session.endedAt !== null}>
      {" "}
      · ended {F.date_time(props.session.endedAt as number)}
    </Show>
  </p>
);

// ---- live ------------------------------------------------------------------------------------

export const BatteryLivePage: Component = () => {
  const battery = useBattery();
  const connection = useConnection();
  const [error, set_error] = createSignal<string | null>(null);
  const [window, set_window] = createSignal<Window>("5m");
  const [now, set_now] = createSignal(Date.now());
  const timer = setInterval(() => set_now(Date.now()), 1000);
  onCleanup(() => clearInterval(timer));

  const status = battery.status;
  const samples = battery.samples;
  const last = () => {
    const list = samples();
    return list.length > 0 ? list[list.length - 1] : null;
  };
  const wireless = () => connection.live() && connection.connection().device?.model === "WirelessCorvane";
  const windowed = createMemo(() => cut_window(samples(), window()));
  const running = createMemo(() => ({ left: half_stats(samples(), "left"), right: half_stats(samples(), "right") }));

  const start = async () => {
    set_error(await battery.start());
  };
  const elapsed = (session: BatterySession) => {
    const end = status().recording ? now() : session.endedAt;
    return end === null ? null : (end - session.startedAt) / 1000;
  };

  return (
    <Frame>
      <div class="battery-recorder">
        <p class="battery-state">{status().recording ? "Recording" : status().session !== null ? "Stopped" : "Not recording"}</p>
        <Show
          when={status().recording}
          fallback={
            <Show when={wireless()} fallback={<p class="battery-hint">Connect a Wireless Corvane to record.</p>}>
              <button type="button" class="primary" onClick={() => void start()}>
                Start recording
              </button>
            </Show>
          }
        >
          <button type="button" onClick={() => void battery.stop()}>
            Stop recording
          </button>
        </Show>
      </div>
      <Show when={error()}>{(text) => <p class="battery-error">{text()}</p>}</Show>

      <Show when={status().session}>
        {(session) => (
          <dl class="battery-tiles">
            <Tile label="Transport" value={transport_text(session())} />
            <Tile label="Started" value={F.date_time(session().startedAt)} />
            <Tile label="Elapsed" value={F.duration(elapsed(session()))} />
            <Tile label="Samples" value={String(samples().length)} />
            <Tile label="Last sample" value={last() === null ? F.DASH : F.duration(Math.max(0, (now() - (last() as Sample).t) / 1000))} />
            <Tile label="Combined" value={last()?.combinedSoc == null ? F.DASH : `${last()?.combinedSoc} %`} sub="Battery Service" />
          </dl>
        )}
      </Show>

      <Show when={last()}>
        {(sample) => (
          <div class="battery-cards">
            <For each={SIDES}>{(side) => <Card title={SIDE_NAME[side]} side={side} rows={half_rows(sample()[side])} />}</For>
            <Card
              title="Charging"
              rows={[
                ["Input limit", F.milliamps(sample().usb?.charge_limit_ma ?? null)],
                ["Charge current", F.milliamps(sample().usb?.charge_current_ma ?? null)],
                ["Charge state", sample().usb?.charge_state ?? F.DASH],
              ]}
            />
          </div>
        )}
      </Show>

      <Show when={samples().length > 0}>
        <h2>Running statistics</h2>
        <div class="battery-cards">
          <For each={SIDES}>{(side) => <Card title={SIDE_NAME[side]} side={side} rows={stats_rows(running()[side], true)} />}</For>
        </div>
      </Show>

      <div class="battery-charts-head">
        <h2>Charts</h2>
        <div class="battery-segmented" role="group" aria-label="Time window">
          <For each={["5m", "30m", "All"] as const}>
            {(w) => (
              <button type="button" classList={{ "is-on": window() === w }} aria-pressed={window() === w} onClick={() => set_window(w)}>
                {w}
              </button>
            )}
          </For>
        </div>
      </div>
      <Show when={windowed().length >= 2} fallback={<p class="battery-hint">Waiting for samples.</p>}>
        <BatteryCharts samples={windowed()} />
      </Show>
    </Frame>
  );
};

// ---- sessions --------------------------------------------------------------------------------

/** "Delete", then "Delete this session?" with Cancel and Delete; the failure text stays beside it. */
const DeleteButton: Component<{ id: string; deleted: () => void }> = (props) => {
  const [asking, set_asking] = createSignal(false);
  const [error, set_error] = createSignal<string | null>(null);
  const remove = async () => {
    const outcome = await bridge.battery_delete(props.id);
    set_asking(false);
    if (outcome.kind === "ok") props.deleted();
    else if (outcome.kind === "failed") set_error(outcome.error);
  };
  return (
    <div class="battery-delete">
      <Show
        when={asking()}
        fallback={
          <button type="button" class="danger" onClick={() => (set_error(null), set_asking(true))}>
            Delete
          </button>
        }
      >
        <span class="battery-ask">Delete this session?</span>
        <button type="button" onClick={() => set_asking(false)}>
          Cancel
        </button>
        <button type="button" class="danger is-solid" onClick={() => void remove()}>
          Delete
        </button>
      </Show>
      <Show when={error()}>{(text) => <p class="battery-error">{text()}</p>}</Show>
    </div>
  );
};

const summary_class = (s: SessionSummary) => session_class(s.stats.left.class, s.stats.right.class);

export const BatterySessionsPage: Component = () => {
  const battery = useBattery();
  const [reloads, set_reloads] = createSignal(0);
  const [list] = createResource(
    () => [battery.sessions_tick(), reloads()] as const,
    async () => (await bridge.battery_sessions()) ?? [],
  );
  const [message, set_message] = createSignal<{ text: string; error: boolean } | null>(null);

  const import_json = async () => {
    set_message(null);
    const outcome = await bridge.battery_import();
    if (outcome.kind === "failed") set_message({ text: outcome.error, error: true });
    else if (outcome.kind === "ok" && outcome.value !== null) {
      set_message({ text: `Imported ${outcome.value.sampleCount} samples`, error: false });
      set_reloads((n) => n + 1);
    }
  };

  return (
    <Frame>
      <div class="battery-sessions-head">
        <h2>Sessions</h2>
        <button type="button" onClick={() => void import_json()}>
          Import JSON
        </button>
      </div>
      <Show when={message()}>{(m) => <p class={m().error ? "battery-error" : "battery-note"}>{m().text}</p>}</Show>
      <Show when={list.latest !== undefined} fallback={<p class="battery-hint">Loading…</p>}>
        <Show when={(list.latest ?? []).length > 0} fallback={<p class="battery-hint">No sessions recorded yet.</p>}>
          <ul class="battery-sessions">
            <For each={list.latest}>
              {(summary) => (
                <li class="battery-session-card">
                  <div class="battery-session-main">
                    <A class="battery-session-title" href={`/battery/sessions/${encodeURIComponent(summary.session.id)}`}>
                      {F.date_time(summary.session.startedAt)}
                    </A>
                    <SessionMeta session={summary.session} />
                  </div>
                  <Pill class={summary_class(summary)} />
                  <DeleteButton id={summary.session.id} deleted={() => set_reloads((n) => n + 1)} />
                </li>
              )}
            </For>
          </ul>
        </Show>
      </Show>
    </Frame>
  );
};

// ---- one session -----------------------------------------------------------------------------

function sample_rows(samples: readonly Sample[]) {
  return samples.flatMap((sample) =>
    SIDES.map((side) => {
      const half = sample[side];
      return {
        key: `${sample.t}-${side}`,
        cells: [
          F.clock(sample.t),
          side === "left" ? "Left" : "Right",
          half.soc === null ? F.DASH : `${half.soc} %`,
          F.volts(half.voltage_mv),
          F.milliamps(half.current_ma),
          F.celsius(half.temp_cdeg),
          half.chg_status === null ? F.DASH : F.charger_text({ ...half, chg_error: null }),
          F.minutes(half.tte_min),
          F.minutes(half.ttf_min),
          half.chg_error ? String(half.chg_error) : F.DASH,
        ],
      };
    }),
  );
}

const COLUMNS = ["Time", "Half", "Charge", "Voltage", "Current", "Temp", "Phase", "To empty", "To full", "Fault"];

export const BatterySessionPage: Component = () => {
  const params = useParams<{ id: string }>();
  const navigate = useNavigate();
  const [data] = createResource(() => params.id, async (id) => (await bridge.battery_session(id)) ?? null);
  const [export_state, set_export_state] = createSignal<string | null>(null);
  const [page, set_page] = createSignal(1);

  const stats = createMemo(() => {
    const d = data();
    if (!d) return null;
    const samples = d.samples;
    const duration = samples.length > 0 ? Math.max(0, (samples[samples.length - 1].t - samples[0].t) / 1000) : 0;
    return { duration, left: half_stats(samples, "left"), right: half_stats(samples, "right") };
  });
  const read_errors = () => data()?.samples.filter((s) => (s.errors?.length ?? 0) > 0).length ?? 0;

  const export_as = async (csv: boolean) => {
    set_export_state(null);
    const outcome = await bridge.battery_export({ id: params.id, csv });
    if (outcome.kind === "failed") set_export_state(outcome.error);
    else if (outcome.kind === "ok" && outcome.value) set_export_state("Saved");
  };

  return (
    <Frame>
      <Show when={!data.loading || data.latest !== undefined} fallback={<p class="battery-hint">Loading…</p>}>
        <Show when={data()} fallback={<p class="battery-hint">Session not found.</p>}>
          {(d) => {
            const shown = () => pager(page(), d().samples.length);
            const rows = () => sample_rows(d().samples.slice((shown().page - 1) * PAGE_SIZE, shown().page * PAGE_SIZE));
            const s = () => stats() as NonNullable<ReturnType<typeof stats>>;
            return (
              <>
                <div class="battery-session-head" data-session={d().session.id}>
                  <div>
                    <h2 class="battery-session-title">{F.date_time(d().session.startedAt)}</h2>
                    <SessionMeta session={d().session} ended />
                  </div>
                  <div class="battery-actions">
                    <button type="button" onClick={() => void export_as(false)}>
                      Export JSON
                    </button>
                    <button type="button" onClick={() => void export_as(true)}>
                      Export CSV
                    </button>
                    <DeleteButton id={d().session.id} deleted={() => navigate("/battery/sessions")} />
                  </div>
                </div>
                <Show when={export_state()}>
                  {(text) => <p class={text() === "Saved" ? "battery-note" : "battery-error"}>{text()}</p>}
                </Show>
                <dl class="battery-tiles">
                  <Tile label="Duration" value={F.duration(s().duration)} />
                  <Tile label="Class" value={<Pill class={session_class(s().left.class, s().right.class)} />} />
                  <Show when={read_errors() > 0}>
                    <Tile label="Read errors" value={String(read_errors())} sub="samples with a failed read" />
                  </Show>
                </dl>
                <div class="battery-cards">
                  <For each={SIDES}>{(side) => <Card title={SIDE_NAME[side]} side={side} rows={stats_rows(s()[side])} />}</For>
                </div>
                <h2>Charts</h2>
                <Show when={d().samples.length >= 2} fallback={<p class="battery-hint">Not enough samples to chart.</p>}>
                  <BatteryCharts samples={d().samples} />
                </Show>
                <h2>Samples</h2>
                <div class="battery-table-wrap">
                  <table class="battery-table">
                    <thead>
                      <tr>
                        <For each={COLUMNS}>{(c) => <th scope="col">{c}</th>}</For>
                      </tr>
                    </thead>
                    <tbody>
                      <For each={rows()}>
                        {(row) => (
                          <tr>
                            <For each={row.cells}>{(cell) => <td>{cell}</td>}</For>
                          </tr>
                        )}
                      </For>
                    </tbody>
                  </table>
                </div>
                <div class="battery-pager">
                  <button type="button" disabled={shown().first} onClick={() => set_page(shown().page - 1)}>
                    Previous
                  </button>
                  <span class="battery-meta">{shown().caption}</span>
                  <button type="button" disabled={shown().last} onClick={() => set_page(shown().page + 1)}>
                    Next
                  </button>
                </div>
              </>
            );
          }}
        </Show>
      </Show>
    </Frame>
  );
};

// ---- statistics over all sessions ------------------------------------------------------------

export interface HalfTotals {
  counts: Record<SessionClass, number>;
  discharge_rate: number | null;
  charge_rate: number | null;
  discharge_current: number | null;
  charge_current: number | null;
  discharged: number;
  charged: number;
  runtime_h: number | null;
  temp: { min: number; max: number } | null;
  phases: Map<ChargerPhase, number>;
}

/** A half over all sessions: averages weighted by each session's duration, totals summed. */
export function half_totals(summaries: readonly SessionSummary[], side: Side): HalfTotals {
  const counts: Record<SessionClass, number> = { discharge: 0, charge: 0, mixed: 0, idle: 0 };
  const weighted = () => ({ sum: 0, weight: 0 });
  const acc = { drate: weighted(), crate: weighted(), dcur: weighted(), ccur: weighted() };
  const add = (w: { sum: number; weight: number }, value: number | null, weight: number) => {
    if (value === null || weight <= 0) return;
    w.sum += value * weight;
    w.weight += weight;
  };
  let discharged = 0;
  let charged = 0;
  let temp: HalfTotals["temp"] = null;
  const phases = new Map<ChargerPhase, number>();
  for (const summary of summaries) {
    const h = summary.stats[side];
    const weight = summary.stats.duration_s;
    ++counts[h.class];
    if (h.class === "discharge") {
      add(acc.drate, h.soc_rate_per_h, weight);
      add(acc.dcur, h.current.avg, weight);
    } else if (h.class === "charge") {
      add(acc.crate, h.soc_rate_per_h, weight);
      add(acc.ccur, h.current.avg, weight);
    }
    discharged += h.mah_discharged;
    charged += h.mah_charged;
    if (h.temp.min !== null && h.temp.max !== null)
      temp = temp === null ? { min: h.temp.min, max: h.temp.max } : { min: Math.min(temp.min, h.temp.min), max: Math.max(temp.max, h.temp.max) };
    for (const p of h.phase_seconds) phases.set(p.phase, (phases.get(p.phase) ?? 0) + p.seconds);
  }
  const avg = (w: { sum: number; weight: number }) => (w.weight > 0 ? w.sum / w.weight : null);
  const discharge_rate = avg(acc.drate);
  return {
    counts,
    discharge_rate,
    charge_rate: avg(acc.crate),
    discharge_current: avg(acc.dcur),
    charge_current: avg(acc.ccur),
    discharged,
    charged,
    runtime_h: discharge_rate !== null && discharge_rate < 0 ? -100 / discharge_rate : null,
    temp,
    phases,
  };
}

const soc_change = (first: number | null, last: number | null) => (first === null || last === null ? F.DASH : `${first} → ${last} %`);

export const BatteryStatsPage: Component = () => {
  const battery = useBattery();
  const [list] = createResource(
    () => battery.sessions_tick(),
    async () => (await bridge.battery_sessions()) ?? [],
  );
  const summaries = () => list.latest ?? [];
  const totals = createMemo(() => ({ left: half_totals(summaries(), "left"), right: half_totals(summaries(), "right") }));
  const recorded = () => summaries().reduce((sum, s) => sum + s.stats.duration_s, 0);
  const phases = () => {
    const names = new Set<ChargerPhase>([...totals().left.phases.keys(), ...totals().right.phases.keys()]);
    return [...names];
  };

  return (
    <Frame>
      <Show when={list.latest !== undefined} fallback={<p class="battery-hint">Loading…</p>}>
        <Show when={summaries().length > 0} fallback={<p class="battery-hint">Nothing recorded yet.</p>}>
          <p class="battery-meta">
            {summaries().length} sessions · {F.duration(recorded())} recorded
          </p>
          <div class="battery-cards">
            <For each={SIDES}>
              {(side) => {
                const t = () => totals()[side];
                return (
                  <Card
                    title={SIDE_NAME[side]}
                    side={side}
                    rows={[
                      ["Discharge sessions", String(t().counts.discharge)],
                      ["Charge sessions", String(t().counts.charge)],
                      ["Mixed sessions", String(t().counts.mixed)],
                      ["Idle sessions", String(t().counts.idle)],
                      ["Avg discharge rate", F.rate(t().discharge_rate)],
                      ["Avg charge rate", F.rate(t().charge_rate)],
                      ["Avg discharge current", F.milliamps(t().discharge_current)],
                      ["Avg charge current", F.milliamps(t().charge_current)],
                      ["Total discharged", F.energy(t().discharged)],
                      ["Total charged", F.energy(t().charged)],
                      ["Projected runtime", t().runtime_h === null ? F.DASH : F.duration((t().runtime_h as number) * 3600)],
                      [
                        "Temperature range",
                        t().temp === null ? F.DASH : `${((t().temp?.min ?? 0) / 100).toFixed(1)} … ${((t().temp?.max ?? 0) / 100).toFixed(1)} °C`,
                      ],
                    ]}
                  />
                );
              }}
            </For>
          </div>
          <h2>Charger phases</h2>
          <Show when={phases().length > 0} fallback={<p class="battery-hint">{F.DASH}</p>}>
            <table class="battery-table">
              <thead>
                <tr>
                  <th scope="col">Phase</th>
                  <th scope="col">Left</th>
                  <th scope="col">Right</th>
                </tr>
              </thead>
              <tbody>
                <For each={phases()}>
                  {(phase) => (
                    <tr>
                      <td>{F.phase_text(phase)}</td>
                      <td>{F.duration(totals().left.phases.get(phase) ?? 0)}</td>
                      <td>{F.duration(totals().right.phases.get(phase) ?? 0)}</td>
                    </tr>
                  )}
                </For>
              </tbody>
            </table>
          </Show>
          <h2>All sessions</h2>
          <div class="battery-table-wrap">
            <table class="battery-table">
              <thead>
                <tr>
                  <For each={["Started", "Transport", "Duration", "Class", "Left", "Right", "Left avg", "Right avg"]}>
                    {(c) => <th scope="col">{c}</th>}
                  </For>
                </tr>
              </thead>
              <tbody>
                <For each={summaries()}>
                  {(s) => (
                    <tr>
                      <td>
                        <A href={`/battery/sessions/${encodeURIComponent(s.session.id)}`}>{F.date_time(s.session.startedAt)}</A>
                      </td>
                      <td>{transport_text(s.session)}</td>
                      <td>{F.duration(s.stats.duration_s)}</td>
                      <td>
                        <Pill class={summary_class(s)} />
                      </td>
                      <td>{soc_change(s.stats.left.first_soc, s.stats.left.last_soc)}</td>
                      <td>{soc_change(s.stats.right.first_soc, s.stats.right.last_soc)}</td>
                      <td>{F.milliamps(s.stats.left.current.avg)}</td>
                      <td>{F.milliamps(s.stats.right.current.avg)}</td>
                    </tr>
                  )}
                </For>
              </tbody>
            </table>
          </div>
        </Show>
      </Show>
    </Frame>
  );
};
