// The interface's side of docs/bridge-contract.json: one wrapper per program command, the argument
// keys each wrapper sends, a subscription for every event, and decoders that take every answer and
// payload the contract's shapes allow (from the least to the fullest, every variant of every enumeration).
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import contract_file from "@tarnell/bridge-contract";
import bridge_doc from "@tarnell/bridge-doc?raw";
import { with_contract_tables } from "../../scripts/bridge_doc.mjs";
import * as bridge from "./bridge";
import { decode, type Decoder } from "./decode";
import { install_fake_shell, remove_fake_shell } from "../test_support/fake_shell";

type Shape = string | { [kind: string]: unknown };
interface Contract {
  commands: Record<string, { runs: "now" | "task"; args: Record<string, Shape>; answer: Shape }>;
  services: Record<string, { args: Record<string, Shape>; answer: Shape }>;
  events: Record<string, { from: "program" | "shell"; payload: Shape }>;
  types: Record<string, Shape>;
}
const contract = contract_file as Contract;

// ---- samples of a shape -----------------------------------------------------------------------

/** Integers at the far end of their range, so that a decoder reading a narrower type refuses them. */
const EXTREMES: Record<string, number> = {
  u8: 255,
  u16: 65535,
  u32: 4294967295,
  u64: Number.MAX_SAFE_INTEGER,
  i16: -32768,
  i32: -2147483648,
};

/** The shapes a shape is made of, named shapes not followed. */
function parts(shape: Shape): Shape[] {
  if (typeof shape === "string") return [];
  const [[kind, inner]] = Object.entries(shape);
  switch (kind) {
    case "nullable":
    case "optional":
    case "list":
      return [inner as Shape];
    case "tuple":
      return inner as Shape[];
    case "fields":
      return Object.values(inner as Record<string, Shape>);
    case "tagged":
      return Object.values(inner as Record<string, Shape | null>).filter((s): s is Shape => s !== null);
    default:
      return [];
  }
}

/** The names of the types that commands and events reach, following names; unknown ones included. */
function reached(): Set<string> {
  const names = new Set<string>();
  const walk = (shape: Shape) => {
    if (typeof shape === "object" && "type" in shape) {
      const name = shape.type as string;
      if (names.has(name)) return;
      names.add(name);
      if (name in contract.types) walk(contract.types[name]);
    }
    parts(shape).forEach(walk);
  };
  for (const command of [...Object.values(contract.commands), ...Object.values(contract.services)]) {
    Object.values(command.args).forEach(walk);
    walk(command.answer);
  }
  for (const event of Object.values(contract.events)) walk(event.payload);
  return names;
}

/** The most variants any enumeration of the file has: samples 0 to this - 1 meet every variant. */
const VARIANTS = (() => {
  let most = 1;
  const walk = (shape: Shape) => {
    if (typeof shape === "object" && ("enum" in shape || "tagged" in shape))
      most = Math.max(most, Object.keys(shape.enum ?? (shape.tagged as object)).length);
    parts(shape).forEach(walk);
  };
  for (const command of [...Object.values(contract.commands), ...Object.values(contract.services)]) walk(command.answer);
  for (const event of Object.values(contract.events)) walk(event.payload);
  Object.values(contract.types).forEach(walk);
  return most;
})();

interface Pick {
  // Wrappers (null, a member that may be left out, a list) this far down are filled; deeper ones
  // are null, left out or empty. Zero gives the least value, a large number the fullest.
  depth: number;
  variant: number; // each enumeration takes this variant, modulo its size
}

const inside = (pick: Pick): Pick => ({ ...pick, depth: pick.depth - 1 });

function sample(shape: Shape, pick: Pick): unknown {
  const full = pick.depth > 0;
  if (typeof shape === "string") {
    if (shape in EXTREMES) return full ? EXTREMES[shape] : 0;
    switch (shape) {
      case "string":
        return full ? "text" : "";
      case "bool":
        return full;
      case "number":
        return full ? -1.5 : 0;
      case "null":
        return null;
      case "any":
        return full ? {} : null;
      case "none":
        return undefined;
    }
    throw new Error(`unknown shape "${shape}"`);
  }
  const entries = Object.entries(shape);
  if (entries.length !== 1) throw new Error(`a shape has one key: ${JSON.stringify(shape)}`);
  const [[kind, inner]] = entries;
  switch (kind) {
    case "string":
      return inner;
    case "nullable":
      return full ? sample(inner as Shape, inside(pick)) : null;
    case "list":
      return full ? [sample(inner as Shape, inside(pick))] : [];
    case "tuple":
      return (inner as Shape[]).map((s) => sample(s, pick));
    case "enum": {
      const names = inner as string[];
      return names[pick.variant % names.length];
    }
    case "type": {
      const named = contract.types[inner as string];
      if (named === undefined) throw new Error(`no type ${inner}`);
      return sample(named, pick);
    }
    case "fields":
      return members(inner as Record<string, Shape>, pick);
    case "tagged": {
      const variants = Object.entries(inner as Record<string, Shape | null>);
      const [name, data] = variants[pick.variant % variants.length];
      return data === null ? name : { [name]: sample(data, pick) };
    }
  }
  throw new Error(`unknown shape ${JSON.stringify(shape)}`);
}

/** An object of these members; one that may be left out counts as a wrapper. */
function members(fields: Record<string, Shape>, pick: Pick): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, shape] of Object.entries(fields)) {
    if (typeof shape === "object" && "optional" in shape) {
      if (pick.depth > 0) out[key] = sample(shape.optional as Shape, inside(pick));
    } else {
      out[key] = sample(shape, pick);
    }
  }
  return out;
}

/** Where a value departs from a shape, one line per place; empty when it fits. */
function departures(value: unknown, shape: Shape, at = "the value"): string[] {
  const fault = [`${at}: ${JSON.stringify(value)} where the contract has ${JSON.stringify(shape)}`];
  if (typeof shape === "string") {
    if (shape in EXTREMES) return Number.isInteger(value) ? [] : fault;
    const fits: Record<string, (v: unknown) => boolean> = {
      string: (v) => typeof v === "string",
      bool: (v) => typeof v === "boolean",
      number: (v) => typeof v === "number",
      null: (v) => v === null,
      any: () => true,
    };
    return fits[shape]?.(value) ? [] : fault;
  }
  const [[kind, inner]] = Object.entries(shape);
  switch (kind) {
    case "nullable":
      return value === null ? [] : departures(value, inner as Shape, at);
    case "optional":
      return departures(value, inner as Shape, at);
    case "list":
      return Array.isArray(value) ? value.flatMap((v, i) => departures(v, inner as Shape, `${at}[${i}]`)) : fault;
    case "type":
      return departures(value, contract.types[inner as string], at);
    case "fields": {
      if (typeof value !== "object" || value === null || Array.isArray(value)) return fault;
      const fields = inner as Record<string, Shape>;
      const record = value as Record<string, unknown>;
      return [
        ...Object.entries(fields).flatMap(([key, member]) =>
          key in record
            ? departures(record[key], member, `${at}.${key}`)
            : typeof member === "object" && "optional" in member
              ? []
              : [`${at}.${key}: missing`],
        ),
        ...Object.keys(record)
          .filter((key) => !(key in fields))
          .map((key) => `${at}.${key}: a member the contract does not have`),
      ];
    }
    default:
      return [`${at}: a shape these checks do not read: ${JSON.stringify(shape)}`];
  }
}

/** JSON text with sorted keys, so that two values compare whatever their key order. */
function canonical(value: unknown): string {
  if (value === undefined) return "undefined";
  return JSON.stringify(value, (_key, v: unknown) =>
    v !== null && typeof v === "object" && !Array.isArray(v)
      ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : v,
  );
}

/** The distinct samples of a shape: every depth from the least value to the fullest, each with
 *  every variant number, so that each null and each variant is met beside filled neighbours. */
function samples<T>(make: (pick: Pick) => T): T[] {
  const seen = new Map<string, T>();
  for (let variant = 0; variant < VARIANTS; variant++) {
    let previous: string | undefined;
    for (let depth = 0; ; depth++) {
      const value = make({ depth, variant });
      const text = canonical(value);
      if (text === previous) break; // as full as it gets
      seen.set(text, value);
      previous = text;
    }
  }
  return [...seen.values()];
}

// ---- the checks -------------------------------------------------------------------------------

let console_error: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  console_error = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  console_error.mockRestore();
  remove_fake_shell();
});

type Wrapper = (...args: unknown[]) => Promise<unknown>;
const wrappers = bridge as unknown as Record<string, unknown>;

/** Why a wrapper's result shows that the answer was refused, or null when it was taken. */
function refusal(result: unknown): string | null {
  if (result === undefined) return console_error.mock.calls.map((call: unknown[]) => String(call[0])).join("; ");
  const outcome = result as { kind?: unknown; error?: unknown } | null;
  if (typeof outcome === "object" && outcome !== null && outcome.kind === "failed") return String(outcome.error);
  return null;
}

/** Calls the wrapper against a shell that answers `answer`; what it sent and what became of the answer. */
async function run(name: string, call_args: unknown[], answer: unknown) {
  const shell = install_fake_shell({ [name]: { value: answer } });
  console_error.mockClear();
  const result = await (wrappers[name] as Wrapper)(...call_args);
  const call = shell.calls.at(-1);
  return { sent: call?.args, arity: call?.arity, refused: refusal(result) };
}

describe("the bridge contract", () => {
  test("names only shapes it describes, and describes none it does not use", () => {
    const used = reached();
    expect([...used].filter((name) => !(name in contract.types))).toEqual([]);
    expect(Object.keys(contract.types).filter((name) => !used.has(name))).toEqual([]);
    expect(Object.keys(contract.commands)).toHaveLength(60);
  });

  test("the interface has a wrapper for each of the program's commands, and calls no other", () => {
    expect([...bridge.COMMAND_NAMES].sort()).toEqual(Object.keys(contract.commands).sort());
    expect(Object.keys(contract.commands).filter((name) => typeof wrappers[name] !== "function")).toEqual([]);
  });

  test("each wrapper sends the keys the program reads and decodes every answer it may send", async () => {
    const faults: string[] = [];
    for (const [name, command] of Object.entries(contract.commands)) {
      const keys = Object.keys(command.args);
      // A wrapper takes the argument object, or the bare value of a command's one argument.
      type Form = (args: Record<string, unknown>) => unknown[];
      const forms: Form[] =
        keys.length === 0 ? [() => []] : keys.length === 1 ? [(args) => [args], (args) => [args[keys[0]]]] : [(args) => [args]];
      let form = forms[0];
      for (const args of samples((pick) => members(command.args, pick))) {
        const matching: Form[] = [];
        for (const candidate of forms) {
          const { sent, arity } = await run(name, candidate(args), null);
          if (keys.length === 0 ? arity === 0 : canonical(sent) === canonical(args)) matching.push(candidate);
        }
        if (matching.length > 0) {
          form = matching[0];
          continue;
        }
        const sent = [];
        for (const candidate of forms) sent.push(canonical((await run(name, candidate(args), null)).sent));
        faults.push(`${name} sends ${sent.join(" or ")} where the program reads ${canonical(args)}`);
      }
      const args = members(command.args, { depth: Infinity, variant: 0 });
      const refusals: string[] = [];
      for (const answer of samples((pick) => sample(command.answer, pick))) {
        const { refused } = await run(name, form(args), answer);
        if (refused !== null) refusals.push(`${name} refuses the answer ${canonical(answer)}: ${refused}`);
      }
      // The first refusal says what is wrong; the count says how much of the shape it touches.
      if (refusals.length > 0) faults.push(refusals.length > 1 ? `${refusals[0]} (and ${refusals.length - 1} more)` : refusals[0]);
    }
    expect(faults).toEqual([]);
  });

  test("the interface listens for every event and decodes every payload it may carry", () => {
    const events = bridge.EVENTS as Record<string, Decoder<unknown> | null>;
    expect(Object.keys(events).sort()).toEqual(Object.keys(contract.events).sort());
    const faults: string[] = [];
    for (const [name, event] of Object.entries(contract.events)) {
      const decoder = events[name];
      if (decoder === null || decoder === undefined) continue; // a payload the interface does not read
      const refusals: string[] = [];
      for (const payload of samples((pick) => sample(event.payload, pick))) {
        const decoded = decode(decoder, payload);
        if (!decoded.ok) refusals.push(`${name} refuses ${canonical(payload)}: ${decoded.error}`);
      }
      if (refusals.length > 0) faults.push(refusals.length > 1 ? `${refusals[0]} (and ${refusals.length - 1} more)` : refusals[0]);
    }
    expect(faults).toEqual([]);
  });

  test("the shell services the interface calls are the contract's, sent with its keys and answered as it says", async () => {
    // Each wrapper of a shell service, called as the pages call it.
    const calls: Record<string, () => Promise<unknown>> = {
      pick_file: () => bridge.pick_file("Select firmware file", ["hex", "bin"]),
      open_external: () => bridge.open_external("https://pellum.brivane.com/corvane/layouts/L/R/0"),
      pin_window: () => bridge.pin_window(true),
    };
    const faults: string[] = [];
    const called = new Set<string>();
    for (const [wrapper, call] of Object.entries(calls)) {
      const shell = install_fake_shell();
      console_error.mockClear();
      await call();
      const sent = shell.calls.at(-1);
      const service = sent === undefined ? undefined : contract.services[sent.cmd];
      if (sent === undefined || service === undefined) {
        faults.push(`${wrapper} calls ${sent?.cmd ?? "nothing"}, which the shell does not serve`);
        continue;
      }
      called.add(sent.cmd);
      faults.push(...departures(sent.args, { fields: service.args }, `the arguments of ${sent.cmd}`));
      for (const answer of samples((pick) => sample(service.answer, pick))) {
        shell.answers[sent.cmd] = { value: answer };
        console_error.mockClear();
        await call();
        const refused = console_error.mock.calls.map((line: unknown[]) => String(line[0])).join("; ");
        if (refused !== "") faults.push(`${wrapper} refuses the answer ${canonical(answer)}: ${refused}`);
      }
    }
    expect(faults).toEqual([]);
    // The subscriptions go through the shell's own page script (platform/src/bridge.js), which its
    // own test holds to the contract.
    const through_script = ["plugin:event|listen", "plugin:event|unlisten"];
    expect([...called, ...through_script].sort()).toEqual(Object.keys(contract.services).sort());
  });

  test("bridge.md's tables are the ones written from it (npm run bridge-doc)", () => {
    expect(bridge_doc).toBe(with_contract_tables(bridge_doc, contract));
  });
});
