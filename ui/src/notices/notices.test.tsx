import { createRoot } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, describe, expect, test } from "vitest";
import { install_fake_shell, remove_fake_shell, settle } from "../test_support/fake_shell";
import { device, settings } from "../test_support/fixtures";
import { device_map } from "../stores/connection";
import { createFreezeNotice, stamp_text, written_text } from "./freeze_notice";
import { counterpart } from "./radio_notice";
import { render_notes } from "./markdown";
import { Modal } from "./modal";
import { createUpdateUi, download_percent } from "./updates";

afterEach(() => {
  document.body.innerHTML = "";
  remove_fake_shell();
});

describe("release notes", () => {
  test("raw HTML and handlers never reach the page; Markdown tables and strikethrough do", () => {
    const html = render_notes(
      'Fixes <img src=x onerror="window.hit=1"> and <script>window.hit=2</script>\n\n<img src=y onerror=alert(1)>\n\n| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n[x](javascript:alert(1))',
    );
    const box = document.createElement("div");
    box.innerHTML = html;
    const handlers = [...box.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on")));
    expect(handlers).toEqual([]);
    expect(box.querySelector("img, script")).toBeNull();
    expect(box.querySelector("a")?.getAttribute("href") ?? null).toBeNull();
    expect(box.querySelector("td del")?.textContent).toBe("2");
    expect(box.textContent).toContain("<img src=x");
  });
});

describe("freeze notice", () => {
  test("the report's texts: local date and time with the offset, and the file-name stamp", () => {
    const at = new Date(2026, 2, 7, 9, 5, 3);
    expect(written_text(at)).toMatch(/^2026-03-07 09:05:03 [+-]\d\d:\d\d$/);
    expect(stamp_text(at)).toBe("2026-03-07-090503");
  });

  test("two quick presses send one command; a failure shows its text and frees the buttons", async () => {
    const shell = install_fake_shell({ save_freeze_report: { reject: "The keyboard did not answer." } });
    const notice = createRoot(() => createFreezeNotice());
    const first = notice.report(false);
    const second = notice.report(false);
    await Promise.all([first, second]);
    expect(shell.calls.filter((c) => c.cmd === "save_freeze_report")).toHaveLength(1);
    expect(notice.error()).toBe("The keyboard did not answer.");
    expect(notice.busy()).toBe(false);
  });
});

describe("radio notice", () => {
  const wireless = (id: string) => device(id, { model: "WirelessCorvane" });
  const tindral = (id: string) => device(id, { model: "WirelessCorvane", kind: { Bootloader: "TindralV2" } });
  test.each([
    ["one over Bluetooth, one on USB: each other's", [wireless("ble:1"), wireless("usb:2")], [["ble:1", "usb:2"], ["usb:2", "ble:1"]]],
    ["two over Bluetooth, one on USB: none", [wireless("ble:1"), wireless("ble:2"), wireless("usb:3")], [["ble:1", null], ["ble:2", null], ["usb:3", null]]],
    ["one over Bluetooth, two on USB: none", [wireless("ble:1"), wireless("usb:2"), wireless("usb:3")], [["ble:1", null], ["usb:2", null]]],
    ["the USB side in its bootloader: none", [wireless("ble:1"), tindral("usb:2")], [["ble:1", null]]],
    ["a bootloader beside a running one on USB: none", [wireless("ble:1"), wireless("usb:2"), tindral("usb:3")], [["ble:1", null], ["usb:2", null]]],
    ["another model: none", [device("ble:1"), device("usb:2")], [["ble:1", null]]],
  ] as const)("counterpart: %s", (_name, listed, want) => {
    const devices = device_map([...listed]);
    expect(want.map(([id]) => [id, counterpart(devices[id], devices)?.id ?? null])).toEqual(want);
  });
});

describe("update dialog", () => {
  test.each([
    [{ downloaded: 10, total: null }, undefined],
    [{ downloaded: 10, total: 0 }, undefined],
    [{ downloaded: 333, total: 1000 }, 33],
    [{ downloaded: 2000, total: 1000 }, 100],
  ])("download %o shows %s", (p, want) => expect(download_percent(p)).toBe(want));

  test("opening without a pending update fails; a debug build's download ends on its path", async () => {
    install_fake_shell({ install_update: { value: "/tmp/tarnell-2.2.0.deb" } });
    const ui = createRoot(() => createUpdateUi());
    await ui.open();
    expect(ui.stage()).toEqual({ kind: "Failed", text: "no update is pending" });
    await ui.install();
    expect(ui.stage()).toEqual({ kind: "Downloaded", path: "/tmp/tarnell-2.2.0.deb" });
  });

  test("opening checks, then offers; an install the program refuses ends in its text", async () => {
    const info = { version: "2.2.0", currentVersion: "2.1.1", notes: null };
    install_fake_shell({ get_pending_update: { value: info }, install_update: { reject: "The download's signature does not match." } });
    const ui = createRoot(() => createUpdateUi());
    const opened = ui.open();
    expect(ui.stage()).toEqual({ kind: "Checking" });
    await opened;
    expect(ui.stage()).toEqual({ kind: "Available", info });
    const installing = ui.install();
    expect(ui.stage()).toEqual({ kind: "Installing" });
    await installing;
    expect(ui.stage()).toEqual({ kind: "Failed", text: "The download's signature does not match." });
  });

  test("the first-run answer is stored; checking automatically checks at once", async () => {
    const shell = install_fake_shell({
      get_settings: { value: settings() },
      set_update_check: { value: settings({ update_check: true }) },
    });
    const ui = createRoot(() => createUpdateUi());
    await ui.load();
    expect(ui.auto_check()).toBeNull();
    await ui.answer(true);
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["get_settings", undefined],
      ["set_update_check", { enabled: true }],
      ["check_for_update", undefined],
    ]);
  });
});

test("the dialog frame takes the focus, keeps Tab inside, closes on Escape and gives the focus back", async () => {
  const outside = document.createElement("button");
  document.body.append(outside);
  outside.focus();
  const root = document.createElement("div");
  document.body.append(root);
  let closed = 0;
  const dispose = render(
    () => (
      <Modal labelledby="t" onClose={() => closed++}>
        <h2 id="t">Title</h2>
        <a href="#x">link</a>
        <div class="modal-actions">
          <button disabled>off</button>
          <button>first</button>
          <button>last</button>
        </div>
      </Modal>
    ),
    root,
  );
  await settle();
  const active = () => document.activeElement?.textContent;
  expect(active()).toBe("first");
  const key = (key: string, shiftKey = false) =>
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true }));
  key("Tab");
  expect(active()).toBe("last");
  key("Tab");
  expect(active()).toBe("link");
  key("Tab", true);
  expect(active()).toBe("last");
  key("Escape");
  expect(closed).toBe(1);
  dispose();
  expect(document.activeElement).toBe(outside);
});
