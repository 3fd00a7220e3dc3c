// The program's configuration file as the interface carries it: the whole file as text, from which
// the settings page reads the version, so that it shows one in a plain browser too.
import config_text from "@tarnell/config?raw";

export const CONFIG_TEXT: string = config_text;

/** The top-level "version" of a configuration text, or nothing when the text is not a JSON object holding one. */
export function config_version(text: string = CONFIG_TEXT): string | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return undefined;
  const version = (parsed as Record<string, unknown>).version;
  return typeof version === "string" ? version : undefined;
}
