import { describe, expect, test } from "vitest";
import { report_stamp, written_at } from "./freeze_notice";

describe("report texts", () => {
  test.each([
    ["a morning in December", new Date(2026, 11, 3, 9, 4, 5), "2026-12-03-090405"],
    ["the last second of a year", new Date(2026, 11, 31, 23, 59, 59), "2026-12-31-235959"],
  ])("%s", (_name, when, stamp) => {
    expect(report_stamp(when)).toBe(stamp);
    expect(report_stamp(when)).toMatch(/^[0-9-]+$/);
    expect(written_at(when)).toMatch(new RegExp(`^${stamp.slice(0, 10)} \\d{2}:\\d{2}:\\d{2} [+-]\\d{2}:\\d{2}$`));
  });

  test("the offset's sign and digits follow the local zone", () => {
    const when = new Date(2026, 5, 1, 12, 0, 0);
    const ahead = -when.getTimezoneOffset();
    const sign = ahead < 0 ? "-" : "+";
    const hours = String(Math.floor(Math.abs(ahead) / 60)).padStart(2, "0");
    const minutes = String(Math.abs(ahead) % 60).padStart(2, "0");
    expect(written_at(when)).toBe(`2026-06-01 12:00:00 ${sign}${hours}:${minutes}`);
  });
});
