// The keyboard report codec of the program, compiled to WebAssembly (scripts/wasm.mjs), as the
// browser mode uses it: one input report in, at most one event and the replies to write out.

export interface CodecExports {
  memory: WebAssembly.Memory;
  report_input(): number;
  report_output(): number;
  parse_report(length: number): number;
}

export type CodecEvent =
  | { kind: "Handshake"; layout_id: string; revision_id: string }
  | { kind: "ProtocolVersion"; version: number }
  | { kind: "Layer"; layer: number }
  | { kind: "Key"; col: number; row: number; pressed: boolean }
  | {
      kind: "Status";
      left_battery: number | null;
      right_battery: number | null;
      left_charging: boolean | null;
      right_charging: boolean | null;
      trrs: boolean | null;
    }
  | {
      kind: "RadioInfo";
      left: { major: number; minor: number; patch: number; hash: number[]; confirmed: boolean } | null;
      right: { tag: number[]; confirmed: boolean } | null;
    }
  | { kind: "Other"; name: string };

export interface Parsed {
  event: CodecEvent | null;
  replies: { id: number; data: number[] }[];
}

let codec: CodecExports | undefined;
let settle: { resolve: () => void; reject: (error: unknown) => void } | undefined;
const loaded = new Promise<void>((resolve, reject) => (settle = { resolve, reject }));
// Nobody may ask before a failure is known; an unasked failure is the start script's to report.
loaded.catch(() => {});

/** Keeps the instantiated module's exports; the start script calls this once. */
export function set_codec(exports: WebAssembly.Exports) {
  if (typeof exports.parse_report !== "function") throw new Error("the interface module has no report codec");
  codec = exports as unknown as CodecExports;
  settle?.resolve();
}
/** The start script could not instantiate the module: everyone waiting for it hears why. */
export function codec_failed(error: unknown) {
  settle?.reject(error);
}
export const codec_ready = () => codec !== undefined;
/** Settles once the start script has instantiated the module after the first render, or failed to. */
export const codec_loaded = (): Promise<void> => (codec === undefined ? loaded : Promise.resolve());

const utf8 = new TextDecoder();

function read_event(name: string, p: Uint8Array): CodecEvent {
  const opt = (b: number) => (b === 0xff ? null : b);
  const flag = (b: number) => (b === 0xff ? null : b === 1);
  switch (name) {
    case "Handshake": {
      const a = p[0];
      const b = p[1 + a];
      return { kind: name, layout_id: utf8.decode(p.subarray(1, 1 + a)), revision_id: utf8.decode(p.subarray(2 + a, 2 + a + b)) };
    }
    case "ProtocolVersion":
      return { kind: name, version: p[0] };
    case "Layer":
      return { kind: name, layer: p[0] };
    case "Key":
      return { kind: name, col: p[0], row: p[1], pressed: p[2] === 1 };
    case "Status":
      return {
        kind: name,
        left_battery: opt(p[0]),
        right_battery: opt(p[1]),
        left_charging: flag(p[2]),
        right_charging: flag(p[3]),
        trrs: flag(p[4]),
      };
    case "RadioInfo":
      return {
        kind: name,
        left: p[0] === 1 ? { major: p[1], minor: p[2], patch: p[3] | (p[4] << 8), hash: [...p.subarray(5, 13)], confirmed: p[13] === 1 } : null,
        right: p[14] === 1 ? { tag: [...p.subarray(15, 23)], confirmed: p[23] === 1 } : null,
      };
    default:
      return { kind: "Other", name };
  }
}

/** Parses one input report with the program's codec. */
export function parse_report(report: Uint8Array): Parsed {
  if (codec === undefined) throw new Error("the report codec is not loaded");
  const length = Math.min(report.length, 256);
  new Uint8Array(codec.memory.buffer, codec.report_input(), length).set(report.subarray(0, length));
  const size = codec.parse_report(length);
  const out = new Uint8Array(codec.memory.buffer, codec.report_output(), size).slice();
  let at = 0;
  const name_length = out[at++];
  const name = utf8.decode(out.subarray(at, at + name_length));
  at += name_length;
  const payload_length = out[at] | (out[at + 1] << 8);
  at += 2;
  const event = name_length === 0 ? null : read_event(name, out.subarray(at, at + payload_length));
  at += payload_length;
  const replies: Parsed["replies"] = [];
  for (let count = out[at++]; count > 0; count--) {
    const id = out[at++];
    const data_length = out[at++];
    replies.push({ id, data: [...out.subarray(at, at + data_length)] });
    at += data_length;
  }
  return { event, replies };
}

/** The name of the event variant, as the codec spells it. */
export const event_name = (event: CodecEvent) => (event.kind === "Other" ? event.name : event.kind);
