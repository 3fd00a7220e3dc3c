import { expect, test } from "vitest";
import { clear_browser_storage, reveal_step } from "./settings_page";

test("browser mode's clearing removes the heatmaps and the theme choice, nothing else", () => {
  localStorage.clear();
  const keys = ["tarnell.heatmap.L1.R1", "tarnell.heatmap.L2.R9", "tarnell.heatmapx", "tarnell.heatmap", "tarnell.theme", "tarnell.smart-layers.source", "other"];
  for (const key of keys) localStorage.setItem(key, "1");
  clear_browser_storage(localStorage);
  expect(Object.keys(localStorage).sort()).toEqual(["other", "tarnell.heatmap", "tarnell.heatmapx", "tarnell.smart-layers.source"]);
});

test.each([
  ["staging off and hidden: revealed", false, false, { revealed: true, staging_off: false }],
  ["revealed: hidden again", false, true, { revealed: false, staging_off: false }],
  ["staging switched on meanwhile: hidden and staging off", true, true, { revealed: false, staging_off: true }],
  ["staging on from the settings: staging off", true, false, { revealed: false, staging_off: true }],
])("a full run of version clicks, %s", (_, staging, revealed, want) => expect(reveal_step(staging, revealed)).toEqual(want));
