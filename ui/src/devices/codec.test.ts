// The shared report vectors, run through the codec built for the page (the same table runs in the
// program's own tests).
import { beforeAll, expect, test } from "vitest";
// @ts-expect-error: a plain ES module of the build scripts, without type declarations
import { interfaceModule } from "../../scripts/wasm.mjs";
import vectors_text from "../../../vorn/vorn-hid-proto/tests/vectors.json?raw";
import { event_name, parse_report, set_codec } from "./codec";

interface Case {
  name: string;
  report: string;
  event: null | string | Record<string, Record<string, unknown>>;
  replies: { id: number; data: string }[];
}
const vectors: { cases: Case[] } = JSON.parse(vectors_text);
const bytes = (hex: string) => Uint8Array.from((hex.replace(/\s+/g, "").match(/../g) ?? []).map((b) => parseInt(b, 16)));
const hex = (list: number[]) => list.map((b) => b.toString(16).padStart(2, "0")).join("");

beforeAll(async () => {
  const module = await WebAssembly.compile(interfaceModule() as Uint8Array<ArrayBuffer>);
  const instance = await WebAssembly.instantiate(module, {});
  (instance.exports._initialize as () => void)();
  set_codec(instance.exports);
});

test.each(vectors.cases.map((c) => [c.name, c] as const))("%s", (_name, c) => {
  const parsed = parse_report(bytes(c.report));
  expect(parsed.replies.map((r) => ({ id: r.id, data: hex(r.data) }))).toEqual(c.replies);
  const want = c.event === null ? null : typeof c.event === "string" ? c.event : Object.keys(c.event)[0];
  expect(parsed.event === null ? null : event_name(parsed.event)).toBe(want);
  if (parsed.event === null || typeof c.event !== "object" || c.event === null) return;
  const fields = Object.values(c.event)[0];
  const e = parsed.event;
  switch (e.kind) {
    case "Handshake":
    case "ProtocolVersion":
    case "Layer":
    case "Key": {
      const { kind: _kind, ...rest } = e;
      expect(rest).toEqual(fields);
      break;
    }
    case "Status":
      expect([e.left_battery, e.right_battery, e.left_charging, e.right_charging, e.trrs]).toEqual([
        fields.left_battery, fields.right_battery, fields.left_charging, fields.right_charging, fields.trrs,
      ]);
      break;
    case "RadioInfo": {
      const left = fields.left as { major: number; minor: number; patch: number; hash: string; confirmed: boolean } | null;
      const right = fields.right as { tag: string; confirmed: boolean } | null;
      expect(e.left && { ...e.left, hash: hex(e.left.hash) }).toEqual(left && { major: left.major, minor: left.minor, patch: left.patch, hash: left.hash, confirmed: left.confirmed });
      expect(e.right && { ...e.right, tag: hex(e.right.tag) }).toEqual(right);
      break;
    }
  }
});
