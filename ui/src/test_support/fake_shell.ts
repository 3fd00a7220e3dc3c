// A scripted stand-in for the desktop shell's window object, for unit tests under jsdom.
import contract_file from "@tarnell/bridge-contract";
import type { TarnellShell } from "../bridge/bridge";

type Entry = { answer: unknown };
const contract = contract_file as { commands: Record<string, Entry>; services: Record<string, Entry> };
const entries = { ...contract.commands, ...contract.services };
/** The names the real shell serves: the program's commands and the shell's own services. */
const KNOWN = new Set(Object.keys(entries));
/** The names whose real answer may be null, the one answer a script can leave out. */
const MAY_BE_NULL = new Set(
  Object.entries(entries)
    .filter(([, entry]) => entry.answer === "null" || (typeof entry.answer === "object" && entry.answer !== null && "nullable" in entry.answer))
    .map(([name]) => name),
);

export type Answer = { value: unknown } | { reject: unknown };

export interface FakeShell extends TarnellShell {
  calls: { cmd: string; args: Record<string, unknown> | undefined; arity: number }[];
  answers: Record<string, Answer>;
  refused: Set<string>;
  emit(event: string, payload: unknown): void;
  /** Delivers an event object whose payload cannot be read. */
  emit_unreadable(event: string, error: unknown): void;
}

/** Installs a fake shell on the window; commands answer from `answers`, an unlisted one null where
 *  the contract allows it and a refusal otherwise; a name the real shell does not serve is refused
 *  with its text. */
export function install_fake_shell(answers: Record<string, Answer> = {}): FakeShell {
  const handlers = new Map<string, ((event: { event: string; payload: unknown }) => void)[]>();
  const fake: FakeShell = {
    calls: [],
    answers,
    refused: new Set(),
    invoke(cmd, ...rest: [Record<string, unknown>?]) {
      fake.calls.push({ cmd, args: rest[0], arity: rest.length });
      if (!KNOWN.has(cmd)) return Promise.reject(`Command ${cmd} not found`);
      const answer = fake.answers[cmd] ?? (MAY_BE_NULL.has(cmd) ? { value: null } : undefined);
      // The real program never answers null where the contract promises a record: a test that
      // calls such a command scripts its answer.
      if (answer === undefined) return Promise.reject(`no answer scripted for ${cmd}`);
      return "reject" in answer ? Promise.reject(answer.reject) : Promise.resolve(answer.value);
    },
    listen(event, handler) {
      if (fake.refused.has(event)) return Promise.reject("event not allowed");
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return Promise.resolve(() => {});
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    emit(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload });
    },
    emit_unreadable(event, error) {
      const object = {
        event,
        get payload(): unknown {
          throw error;
        },
      };
      for (const handler of handlers.get(event) ?? []) handler(object);
    },
  };
  window.__TARNELL__ = fake;
  return fake;
}

export function remove_fake_shell() {
  delete window.__TARNELL__;
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
