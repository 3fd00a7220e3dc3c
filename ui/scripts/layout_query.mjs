// The configurator layout query, taken from the program's client source so that the browser mode
// sends exactly the text the program sends.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { sourceModule } from "./source_module.mjs";

export const CLIENT_SOURCE = fileURLToPath(new URL("../../shared/tlx-pellum/src/client.cpp", import.meta.url));

export function layoutQuery(source = readFileSync(CLIENT_SOURCE, "utf8")) {
  const match = /LAYOUT_QUERY = R"QUERY\(([\s\S]*?)\)QUERY"/.exec(source);
  if (match === null) throw new Error(`${CLIENT_SOURCE}: no LAYOUT_QUERY raw string`);
  return match[1];
}

/** Vite plugin: `import query from "@tarnell/layout-query"`. */
export const layoutQueryModule = () =>
  sourceModule("@tarnell/layout-query", CLIENT_SOURCE, () => `export default ${JSON.stringify(layoutQuery())};`);
