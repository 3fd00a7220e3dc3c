import { expect, test } from "vitest";
import FREEZE_HEADER from "../../../app/src/include/tarnell_lib/freeze.hpp?raw";
import { SUPPORT_EMAIL } from "./links";

test("the interface shows the support address that the program's freeze report mails", () => {
  const program = /kSupportAddress = "([^"]*)"/.exec(FREEZE_HEADER)?.[1];
  expect(program).toBe(SUPPORT_EMAIL);
});
