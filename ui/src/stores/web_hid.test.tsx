// Browser mode against a scripted WebHID and the codec built for the page.
import { render } from "solid-js/web";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
// @ts-expect-error: a plain ES module of the build scripts, without type declarations
import { interfaceModule } from "../../scripts/wasm.mjs";
import { ConnectionContext, createConnectionStore } from "./connection";
import { set_codec } from "../devices/codec";
import { WebConnect } from "../pages/connect/web_connect";
import { command_report, createWebHid, type HidDeviceLike, type HidLike, WebHidContext } from "./web_hid";

beforeAll(async () => {
  const module = await WebAssembly.compile(interfaceModule() as Uint8Array<ArrayBuffer>);
  const instance = await WebAssembly.instantiate(module, {});
  (instance.exports._initialize as () => void)();
  set_codec(instance.exports);
});

class FakeDevice implements HidDeviceLike {
  vendorId = 0x3297;
  opened = false;
  sent: number[][] = [];
  closed = 0;
  oninputreport: HidDeviceLike["oninputreport"] = null;
  constructor(
    public productId: number,
    public productName = "",
  ) {}
  async open() {
    this.opened = true;
  }
  async close() {
    this.opened = false;
    this.closed++;
  }
  async sendReport(id: number, data: BufferSource) {
    expect(id).toBe(0);
    this.sent.push([...new Uint8Array(data as ArrayBuffer)]);
  }
  report(bytes: number[]) {
    this.oninputreport?.({ data: new DataView(new Uint8Array(bytes).buffer), device: this });
  }
}

function fake_hid(granted: FakeDevice[]) {
  const hid = {
    requested: 0,
    getDevices: async () => granted,
    requestDevice: vi.fn(async () => {
      hid.requested++;
      return [] as HidDeviceLike[];
    }),
    addEventListener: () => {},
  };
  return hid;
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

let dispose: (() => void) | undefined;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  dispose?.();
  document.body.innerHTML = "";
});

async function mount(granted: FakeDevice[]) {
  const hid = fake_hid(granted);
  const root = document.createElement("div");
  document.body.append(root);
  let web!: ReturnType<typeof createWebHid>;
  let connection!: ReturnType<typeof createConnectionStore>;
  dispose = render(() => {
    connection = createConnectionStore();
    web = createWebHid(connection, hid as HidLike);
    return (
      <ConnectionContext.Provider value={connection}>
        <WebHidContext.Provider value={web}>
          <WebConnect />
        </WebHidContext.Provider>
      </ConnectionContext.Provider>
    );
  }, root);
  await web.init();
  await flush();
  const text = () => root.textContent?.replace(/\s+/g, " ") ?? "";
  const click = (name: string) =>
    [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === name)?.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  return { hid, root, web, connection, text, click };
}

const HANDSHAKE = [0x00, ..."AbCd/rev1".split("").map((c) => c.charCodeAt(0)), 0xfe];

describe("browser mode", () => {
  test("a granted keyboard is listed without a prompt; connecting sends the handshake request", async () => {
    const board = new FakeDevice(0x1977, "My Corvane");
    const t = await mount([board]);
    expect(t.hid.requested).toBe(0);
    expect(t.text()).toContain("Tarnell wants to connect");
    expect(Object.keys(t.connection.devices())).toEqual(["webhid:3297:1977"]);
    t.click("Connect");
    await flush();
    expect(board.opened).toBe(true);
    expect(board.sent).toEqual([[...command_report(0)]]);
    expect(board.sent[0]).toHaveLength(32);
    expect(t.text()).toContain("Connecting · Waiting for the keyboard");

    board.report(HANDSHAKE);
    await flush();
    expect(t.text()).toContain("Connected to My Corvane");
    expect(t.text()).toContain("Layout AbCd · revision rev1");
    expect(board.sent.slice(1).map((r) => [r[0], ...r.slice(1, 7)])).toEqual([
      [0x01, 0, 0, 0, 0, 0, 0],
      [0xfe, 0, 0, 0, 0, 0, 0],
    ]);
    expect(t.connection.connection().status).toBe("Ready");

    // A key event's (column, row) bytes become the board's key index.
    board.report([0x06, 0x04, 0x00]);
    expect(t.connection.connection().held).toEqual([3]);
    vi.advanceTimersByTime(6000);
    expect(board.closed).toBe(0);
  });

  test("no handshake within 5000 ms fails the session and closes the device", async () => {
    const board = new FakeDevice(0x1969);
    const t = await mount([board]);
    t.click("Connect");
    await flush();
    vi.advanceTimersByTime(4999);
    expect(board.closed).toBe(0);
    vi.advanceTimersByTime(1);
    await flush();
    expect(board.closed).toBe(1);
    expect(t.text()).toContain("Could not connect to Skelmor");
    expect(t.text()).toContain("The keyboard did not answer. Enable Kelvra in Pellum, then flash the layout again.");
    expect(t.connection.connection().error).toBe("KelvraUnavailable");
  });

  test("an unknown product is listed as Unknown model and is not opened", async () => {
    const odd = new FakeDevice(0x0001, "Odd");
    const t = await mount([odd, new FakeDevice(0x1977)]);
    const row = t.root.querySelector('[data-id="webhid:3297:0001"]')!;
    expect(row.querySelector(".device-meta")?.textContent).toBe("Unknown model · webhid:3297:0001");
    row.querySelector("button")?.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    await flush();
    expect(odd.opened).toBe(false);
  });

  test("a refused pairing says so; a command's data is cut to 31 bytes", async () => {
    const t = await mount([]);
    expect(t.text()).toContain("No keyboard paired · Pair one to get started");
    t.hid.requestDevice.mockRejectedValueOnce(new DOMException("no", "SecurityError"));
    t.click("Connect your keyboard");
    await flush();
    expect(t.text()).toContain("the browser refused the device");
    const report = command_report(0x12, new Array(40).fill(7));
    expect([report.length, report[0], report[31]]).toEqual([32, 0x12, 7]);
  });
});
