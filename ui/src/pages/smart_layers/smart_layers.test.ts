import { expect, test } from "vitest";
import type { AppInfo } from "../../bridge/records";
import { filter_apps, filter_layers, initials, layer_options, source_of } from "./smart_layers";

const app = (id: string, name: string): AppInfo => ({ id, name, icon: null, startup_wm_class: null });

test.each([
  ["running", "running"],
  ["Running", "installed"],
  [" running ", "installed"],
  ["installed", "installed"],
  [null, "installed"],
] as const)("a stored source of %j opens on %s", (stored, want) => expect(source_of(stored)).toBe(want));

test("filters are trimmed and compared without regard to case; applications also by id", () => {
  const apps = [app("vscode", "Visual Code"), app("org.gimp", "GIMP"), app("firefox", "Firefox")];
  expect(filter_apps(apps, "  CODE ").map((a) => a.name)).toEqual(["Visual Code"]);
  expect(filter_apps(apps, "org.").map((a) => a.name)).toEqual(["GIMP"]);
  expect(filter_apps(apps, "   ")).toEqual(apps);
  const layers = layer_options([{ title: "Base" }, { title: "" }, { title: "Symbols" }]);
  expect(layers).toEqual([{ index: 0, name: "Base" }, { index: 1, name: "Layer 1" }, { index: 2, name: "Symbols" }]);
  expect(filter_layers(layers, " LAYER")).toEqual([{ index: 1, name: "Layer 1" }]);
});

test.each([
  ["visual studio code", "VS"],
  ["Firefox", "F"],
  ["  gnu   image ", "GI"],
  ["", "?"],
])("the initials of %j are %s", (name, want) => expect(initials(name)).toBe(want));
