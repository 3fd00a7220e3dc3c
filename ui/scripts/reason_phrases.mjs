// The HTTP reason phrases, taken from the program's HTTP client source so that the browser mode
// words a refused status exactly as the program does.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { sourceModule } from "./source_module.mjs";

export const HTTP_SOURCE = fileURLToPath(new URL("../../shared/tlx-pellum/src/http.cpp", import.meta.url));

/** The status table (`kReasons`) and the text of a status it lacks. */
export function reasonPhrases(source = readFileSync(HTTP_SOURCE, "utf8")) {
  const table = /kReasons = std::to_array<Reason>\(\{([\s\S]*?)\}\);/.exec(source);
  const unknown = /found == kReasons\.end\(\) \? std::string_view\("([^"]*)"\)/.exec(source);
  if (table === null || unknown === null) throw new Error(`${HTTP_SOURCE}: no kReasons table or unknown-status text`);
  const phrases = [...table[1].matchAll(/\{\s*(\d+),\s*"([^"]*)"\s*\}/g)].map((row) => [Number(row[1]), row[2]]);
  if (phrases.length === 0) throw new Error(`${HTTP_SOURCE}: the kReasons table has no rows`);
  return { phrases, unknown: unknown[1] };
}

/** Vite plugin: `import { REASON_PHRASES, UNKNOWN_STATUS } from "@tarnell/reason-phrases"`. */
export const reasonPhrasesModule = () =>
  sourceModule("@tarnell/reason-phrases", HTTP_SOURCE, () => {
    const { phrases, unknown } = reasonPhrases();
    return `export const REASON_PHRASES = new Map(${JSON.stringify(phrases)});\nexport const UNKNOWN_STATUS = ${JSON.stringify(unknown)};`;
  });
