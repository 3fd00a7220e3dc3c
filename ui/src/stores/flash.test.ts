import { expect, test } from "vitest";
import type { ChipTransfer, FlashProgress, FlashState, UpdateRun } from "../bridge/records";
import { device } from "../test_support/fixtures";
import { apply_transfer, is_running } from "./flash";

const progress = (phase: FlashProgress["phase"], bytes = 0): FlashProgress => ({ phase, bytes, total: 100 });
const waiting = (chip: ChipTransfer["chip"]): ChipTransfer => ({ chip, status: "Waiting", progress: progress("Starting") });
const run: UpdateRun = {
  plan: "CableBundle",
  steps: [],
  chips: [waiting({ Nrf: "Right" }), waiting({ Nrf: "Left" })],
  wait: null,
  reverts: [],
  force: false,
  outcome: null,
};
const updating: FlashState = { Updating: { device: device("usb:1"), run } };
const chips = (state: FlashState) => (typeof state === "object" && "Updating" in state ? state.Updating.run.chips : []);

test.each([
  ["a transfer under way runs", { Nrf: "Left" } as const, "Writing", ["Waiting", "Running"]],
  ["a complete transfer is done", { Nrf: "Right" } as const, "Complete", ["Done", "Waiting"]],
  ["a chip not listed is added", "Stm32" as const, "Writing", ["Waiting", "Waiting", "Running"]],
] as const)("%s", (_name, chip, phase, statuses) => {
  const next = apply_transfer(updating, { Transfer: [chip, progress(phase, 40)] });
  expect(chips(next).map((c) => c.status)).toEqual(statuses);
});

test("a transfer outside an update changes nothing", () => {
  expect(apply_transfer("Complete", { Transfer: ["Stm32", progress("Writing")] })).toBe("Complete");
});

test.each([
  ["SelectingFirmware", false],
  [{ WaitingForBootloader: { target: device("usb:1") } }, false],
  [{ Flashing: { device: device("usb:2"), progress: progress("Erasing") } }, true],
  [updating, true],
  [{ Updated: { run } }, false],
] as const)("is %o running: %s", (state, want) => {
  expect(is_running(state as FlashState)).toBe(want);
});
