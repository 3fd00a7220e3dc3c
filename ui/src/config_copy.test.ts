import { expect, test } from "vitest";
import { CONFIG_TEXT, config_version } from "./config_copy";

test("the interface's copy of the configuration file names the program's version", () => {
  expect(JSON.parse(CONFIG_TEXT)).toMatchObject({ productName: "Tarnell", version: "2.1.1" });
  expect(config_version()).toBe("2.1.1");
});

test.each([
  ["not JSON", "{version: 2.1.1}"],
  ["a list", '["2.1.1"]'],
  ["a bare text", '"2.1.1"'],
  ["no version", '{"productName":"Tarnell"}'],
  ["a version that is no text", '{"version":2}'],
])("a configuration text that is %s yields no version", (_what, text) => {
  expect(config_version(text)).toBeUndefined();
});
