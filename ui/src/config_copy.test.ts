import { expect, test } from "vitest";
import configText from "@tarnell/config?raw";

test("the interface's copy of the configuration file names the program's version", () => {
  const config: unknown = JSON.parse(configText);
  expect(config).toMatchObject({ productName: "Tarnell", version: "2.1.1" });
});
