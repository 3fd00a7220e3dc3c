// Local date and time texts of the logs sheet and of log exports.

const two = (n: number) => String(n).padStart(2, "0");

/** "2026-03-07" in local time. */
export const local_date = (d: Date) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;

/** "09:05" in local time. */
export const local_hm = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}`;

/** "09:05:33" in local time. */
export const local_hms = (d: Date) => `${local_hm(d)}:${two(d.getSeconds())}`;

/** The moment written into an export's head: "2026-03-07 09:05:33". */
export const export_stamp = (ms: number) => {
  const d = new Date(ms);
  return `${local_date(d)} ${local_hms(d)}`;
};

/** The suggested name of a saved log: "tarnell-logs-2026-03-07-0905.txt". */
export const log_file_name = (now: Date) =>
  `tarnell-logs-${local_date(now)}-${two(now.getHours())}${two(now.getMinutes())}.txt`;

const count_text = (count: number) => `${count} ${count === 1 ? "entry" : "entries"}`;

/** The line under the sheet's heading. */
export function since_line(started_ms: number | undefined, count: number, now: Date): string {
  if (started_ms === undefined) return count_text(count);
  const start = new Date(started_ms);
  const moment =
    local_date(start) === local_date(now) ? `today at ${local_hm(start)}` : `on ${local_date(start)} at ${local_hm(start)}`;
  return `Since Tarnell started ${moment} · ${count_text(count)}`;
}
