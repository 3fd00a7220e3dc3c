import type { Settings } from "../src/bridge/records";

export function first_start_settings(over?: Partial<Settings>): Settings;
