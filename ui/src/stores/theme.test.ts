import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Settings } from "../bridge/records";
import { install_fake_shell, remove_fake_shell, settle } from "../test_support/fake_shell";
import { settings as settings_record } from "../test_support/fixtures";
import { createTheme, initial_theme, THEME_KEY } from "./theme";

test.each([
  ["light", false, "light"],
  ["dark", false, "dark"],
  [null, true, "dark"],
  [null, false, "light"],
  ["purple", true, "dark"],
  ["purple", false, "light"],
] as const)("stored %s, system prefers dark %s: %s", (stored, prefers_dark, want) => {
  expect(initial_theme(stored, prefers_dark)).toBe(want);
});

describe("the theme store", () => {
  const settings = (theme: Settings["theme"]) => settings_record({ theme });
  const prefer_dark = (dark: boolean) =>
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: dark && query === "(prefers-color-scheme: dark)" }));

  beforeEach(() => window.localStorage.clear());
  afterEach(() => {
    remove_fake_shell();
    vi.unstubAllGlobals();
  });

  test("a dark system starts dark, then the desktop settings' light theme wins", async () => {
    prefer_dark(true);
    install_fake_shell({ get_settings: { value: settings("light") } });
    await createRoot(async () => {
      const theme = createTheme();
      expect(theme.theme()).toBe("dark");
      await settle();
      expect(theme.theme()).toBe("light");
      expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    });
  });

  test("a settings theme of null keeps the start value", async () => {
    prefer_dark(true);
    install_fake_shell({ get_settings: { value: settings(null) } });
    await createRoot(async () => {
      const theme = createTheme();
      await settle();
      expect(theme.theme()).toBe("dark");
    });
  });

  test("choosing in desktop mode calls set_theme and leaves storage alone", async () => {
    prefer_dark(false);
    const shell = install_fake_shell({ get_settings: { value: settings(null) }, set_theme: { value: settings("dark") } });
    await createRoot(async () => {
      const theme = createTheme();
      await theme.set_theme("dark");
      expect(theme.theme()).toBe("dark");
      expect(shell.calls.at(-1)).toMatchObject({ cmd: "set_theme", args: { theme: "dark" } });
      expect(window.localStorage.getItem(THEME_KEY)).toBeNull();
    });
  });

  test("choosing in browser mode writes storage, which the next start reads", async () => {
    prefer_dark(false);
    await createRoot(async () => {
      await createTheme().set_theme("dark");
      expect(window.localStorage.getItem(THEME_KEY)).toBe("dark");
      expect(createTheme().theme()).toBe("dark");
    });
  });
});
