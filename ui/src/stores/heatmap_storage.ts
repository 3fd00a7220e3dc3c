// Where a layout revision's key counts are kept: the program's heatmap files on the desktop,
// localStorage in a browser.
import * as bridge from "../bridge/bridge";
import { decode } from "../bridge/decode";
import { HeatmapRecord } from "../bridge/records";

export const storage_key = (layoutId: string, revisionId: string) => `tarnell.heatmap.${layoutId}.${revisionId}`;
export const EMPTY_RECORD = (): HeatmapRecord => ({ enabled: false, heatmap: { layers: [] } });

export async function load_record(layoutId: string, revisionId: string): Promise<HeatmapRecord> {
  if (bridge.is_desktop()) return (await bridge.get_heatmap({ layoutId, revisionId })) ?? EMPTY_RECORD();
  const text = localStorage.getItem(storage_key(layoutId, revisionId));
  if (text === null) return EMPTY_RECORD();
  try {
    const decoded = decode(HeatmapRecord, JSON.parse(text));
    if (decoded.ok) return decoded.value;
    console.error(`ignoring an unreadable stored heatmap: ${decoded.error}`);
  } catch (e) {
    console.error(`ignoring an unreadable stored heatmap: ${bridge.debug_form(e)}`);
  }
  return EMPTY_RECORD();
}

/** Saves the record; answers the failure line (also written to the console), or null. */
export async function save_record(layoutId: string, revisionId: string, record: HeatmapRecord): Promise<string | null> {
  const fail = (line: string) => {
    console.error(line);
    return line;
  };
  if (bridge.is_desktop()) {
    const outcome = await bridge.put_heatmap({ layoutId, revisionId, record });
    return outcome.kind === "failed" ? fail(`could not store the heatmap: ${outcome.error}`) : null;
  }
  let text: string;
  try {
    text = JSON.stringify(record);
  } catch (e) {
    return fail(`could not serialize the heatmap: ${bridge.debug_form(e)}`);
  }
  try {
    localStorage.setItem(storage_key(layoutId, revisionId), text);
  } catch (e) {
    return fail(`could not store the heatmap: ${bridge.debug_form(e)}`);
  }
  return null;
}
