// The colour theme: browser storage or the system preference first, then the program's settings.
import { type Accessor, createEffect, createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { ThemeName } from "../bridge/records";
import { defineContext } from "./context";

export const THEME_KEY = "tarnell.theme";

function read_storage(): string | null {
  try {
    return window.localStorage.getItem(THEME_KEY);
  } catch {
    // Storage can be refused (private windows, sandboxed pages); that counts as no value.
    return null;
  }
}

/** A stored "light" or "dark" wins; any other value counts as absent and the system decides. */
export function initial_theme(stored: string | null, prefers_dark: boolean): ThemeName {
  if (stored === "light" || stored === "dark") return stored;
  return prefers_dark ? "dark" : "light";
}

export interface ThemeStore {
  theme: Accessor<ThemeName>;
  set_theme(theme: ThemeName): Promise<void>;
}

/** Creates the theme, applies it to the document element and, on the desktop, reads the settings. */
export function createTheme(): ThemeStore {
  const prefers_dark = window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
  const [theme, set] = createSignal<ThemeName>(initial_theme(read_storage(), prefers_dark));
  createEffect(() => document.documentElement.setAttribute("data-theme", theme()));
  if (bridge.is_desktop()) {
    void bridge.get_settings().then((settings) => {
      if (settings?.theme) set(settings.theme);
    });
  }
  return {
    theme,
    async set_theme(next) {
      set(next);
      if (bridge.is_desktop()) {
        await bridge.set_theme(next);
        return;
      }
      try {
        window.localStorage.setItem(THEME_KEY, next);
      } catch {
        // Without storage the choice lasts until the page is closed.
      }
    },
  };
}

export const [ThemeContext, useTheme] = defineContext<ThemeStore>("Theme");
