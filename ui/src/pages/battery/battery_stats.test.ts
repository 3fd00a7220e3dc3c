// The running statistics against the fixture the program's statistics tests read too.
import { describe, expect, test } from "vitest";
import fixture from "../../../../shared/testdata/battery_stats.json";
import { decode, list } from "../../bridge/decode";
import { Sample } from "../../bridge/records";
import { half_stats } from "./battery_stats";

/** Numbers to 1e-9 relative, everything else exactly. */
function expect_same(ours: unknown, theirs: unknown, where: string) {
  if (typeof ours === "number" && typeof theirs === "number") {
    expect(Math.abs(ours - theirs), where).toBeLessThanOrEqual(1e-9 * Math.max(1, Math.abs(theirs)));
  } else if (Array.isArray(ours) && Array.isArray(theirs)) {
    expect(ours.length, where).toBe(theirs.length);
    ours.forEach((value, i) => expect_same(value, theirs[i], `${where}[${i}]`));
  } else if (ours !== null && theirs !== null && typeof ours === "object" && typeof theirs === "object") {
    expect(Object.keys(ours).sort(), where).toEqual(Object.keys(theirs).sort());
    for (const [key, value] of Object.entries(ours)) expect_same(value, (theirs as Record<string, unknown>)[key], `${where}.${key}`);
  } else {
    expect(ours, where).toEqual(theirs);
  }
}

describe("running statistics", () => {
  test.each(fixture.cases.map((c) => [c.name, c] as const))("%s", (_, c) => {
    const samples = decode(list(Sample), c.samples);
    if (!samples.ok) throw new Error(samples.error);
    for (const side of ["left", "right"] as const) expect_same(half_stats(samples.value, side), c.expected[side], side);
  });
});
