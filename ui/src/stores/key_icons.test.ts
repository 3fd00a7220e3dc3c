import { createRoot } from "solid-js";
import { afterEach, expect, test, vi } from "vitest";
import { install_fake_shell, remove_fake_shell, settle } from "../test_support/fake_shell";
import { createKeyIcons } from "./key_icons";

afterEach(() => remove_fake_shell());

test("pictures are asked once per theme, kept as data URLs, refreshed by the program, and a failure is one console line", async () => {
  const fake = install_fake_shell({ get_key_icon: { value: "<svg>a</svg>" } });
  const icons = createRoot(() => createKeyIcons());
  await icons.subscribe();
  expect(icons.get("play", "light")).toBeUndefined();
  expect(icons.get("play", "light")).toBeUndefined();
  await settle();
  expect(icons.get("play", "light")).toBe(`data:image/svg+xml,${encodeURIComponent("<svg>a</svg>")}`);
  icons.get("play", "dark");
  expect(fake.calls.filter((c) => c.cmd === "get_key_icon").map((c) => c.args)).toEqual([
    { icon: "play", theme: "light" },
    { icon: "play", theme: "dark" },
  ]);
  fake.emit("key-icon-updated", { icon: "play", theme: "light", svg: "<svg>b</svg>" });
  expect(icons.get("play", "light")).toBe(`data:image/svg+xml,${encodeURIComponent("<svg>b</svg>")}`);

  fake.answers.get_key_icon = { reject: "Pellum returned something unexpected: not an SVG" };
  const log = vi.spyOn(console, "error").mockImplementation(() => {});
  icons.get("stop", "light");
  await settle();
  expect(log).toHaveBeenCalledWith("picture legend stop-light: Pellum returned something unexpected: not an SVG");
  expect(icons.get("stop", "light")).toBeUndefined();
  log.mockRestore();
});
