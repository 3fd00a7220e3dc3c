import { render } from "solid-js/web";
import { afterEach, describe, expect, test } from "vitest";
import { entry } from "../../test_support/fixtures";
import { LogsPanel } from "./logs_panel";
import { createLogs, type Logs, LogsContext } from "../../stores/logs_store";

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

function mount(): { logs: Logs; root: HTMLElement } {
  const root = document.createElement("div");
  document.body.append(root);
  let logs!: Logs;
  dispose = render(() => {
    logs = createLogs();
    return (
      <LogsContext.Provider value={logs}>
        <div class="board">
          <button type="button" class="board-open">logs</button>
          <div class="board-actions" tabindex="-1" />
        </div>
        <LogsPanel />
      </LogsContext.Provider>
    );
  }, root);
  return { logs, root };
}

const pressed = (root: HTMLElement) =>
  [...root.querySelectorAll(".filter button")].filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.firstChild?.textContent);

describe("revealing a keyboard's newest error", () => {
  test("the newest error of that keyboard is marked and focused; closing returns to the card's actions", async () => {
    const { logs, root } = mount();
    logs.add(entry(1, "Error", { device: "usb:3" }));
    logs.add(entry(2, "Error", { device: "usb:3" }));
    logs.add(entry(3, "Error", { device: "usb:4" }));
    logs.add(entry(4, "Warn", { device: "usb:3" }));
    root.querySelector<HTMLButtonElement>(".board-open")!.focus();
    logs.open_sheet("usb:3");
    await frame();
    expect([...root.querySelectorAll(".is-target")].map((row) => row.id)).toEqual(["log-entry-2"]);
    expect(document.activeElement?.id).toBe("log-entry-2");
    logs.close();
    expect(document.activeElement?.className).toBe("board-actions");
  });

  test("opening for a keyboard switches Problems back to All; without its error nothing is marked", async () => {
    const { logs, root } = mount();
    logs.add(entry(1, "Info", { device: "usb:9" }));
    logs.open_sheet();
    root.querySelectorAll<HTMLButtonElement>(".filter button")[1].click();
    expect(pressed(root)).toEqual(["Problems"]);
    logs.open_sheet("usb:9");
    await frame();
    expect(pressed(root)).toEqual(["All"]);
    expect(root.querySelectorAll(".is-target")).toHaveLength(0);
  });

  test("asking again for the same keyboard while open shows its error again", async () => {
    const { logs, root } = mount();
    logs.add(entry(1, "Info"));
    logs.add(entry(2, "Error", { device: "usb:3" }));
    logs.open_sheet("usb:3");
    await frame();
    root.querySelectorAll<HTMLButtonElement>(".filter button")[1].click();
    root.querySelector<HTMLButtonElement>(".board-open")!.focus();
    const row = document.getElementById("log-entry-2")!;
    const before: (string | null)[] = [];
    new MutationObserver((records) => before.push(...records.map((r) => r.oldValue))).observe(row, {
      attributeFilter: ["class"],
      attributeOldValue: true,
    });
    logs.open_sheet("usb:3");
    await frame();
    expect(pressed(root)).toEqual(["All"]);
    expect(document.activeElement?.id).toBe("log-entry-2");
    // The pulse starts over: the mark is taken off and put back.
    expect([...before, row.className]).toEqual(["entry is-error is-target", "entry is-error", "entry is-error is-target"]);
  });

  test("the entry list is the log, named by the sheet's heading", () => {
    const { root } = mount();
    const log = root.querySelector('[role="log"]');
    expect([log?.tagName, log?.className, log?.getAttribute("aria-labelledby")]).toEqual(["OL", "log", "logs-title"]);
  });

  test("rows that arrive after opening are new", async () => {
    const { logs, root } = mount();
    logs.add(entry(1));
    logs.open_sheet();
    logs.add(entry(2));
    expect([...root.querySelectorAll(".is-new")].map((row) => row.id)).toEqual(["log-entry-2"]);
  });
});
