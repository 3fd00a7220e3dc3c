// The codec is instantiated after the first render: a keyboard connected before then waits for it
// rather than meeting reports it cannot read, and a codec that never comes is the connection's failure.
import { createRoot } from "solid-js";
import { expect, test } from "vitest";
// @ts-expect-error: a plain ES module of the build scripts, without type declarations
import { interfaceModule } from "../../scripts/wasm.mjs";
import { codec_ready, set_codec } from "../devices/codec";
import { createConnectionStore } from "./connection";
import { createWebHid, type HidDeviceLike, type HidLike } from "./web_hid";

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

/** A browser session over one granted Corvane whose connection has been asked for. */
async function connecting(codec_loaded?: () => Promise<void>) {
  const board = {
    vendorId: 0x3297,
    productId: 0x1977,
    productName: "Corvane",
    opened: false,
    sent: [] as number[][],
    oninputreport: null as HidDeviceLike["oninputreport"],
    async open() {
      board.opened = true;
    },
    async close() {
      board.opened = false;
    },
    async sendReport(_id: number, data: BufferSource) {
      board.sent.push([...new Uint8Array(data as ArrayBuffer)]);
    },
  };
  const hid = { getDevices: async () => [board], requestDevice: async () => [], addEventListener: () => {} };
  const { web, connection, dispose } = createRoot((dispose) => {
    const connection = createConnectionStore();
    return { web: createWebHid(connection, hid as unknown as HidLike, codec_loaded), connection, dispose };
  });
  await web.init();
  void web.connect(web.devices()[0]);
  await flush();
  return { board, web, connection, dispose };
}

test("a keyboard connected before the codec is instantiated waits for it, then reads its reports", async () => {
  const t = await connecting();
  expect(codec_ready()).toBe(false);
  expect(t.web.status()).toEqual({ kind: "connecting", name: "Corvane" });
  expect(t.board.opened).toBe(false);

  const module = await WebAssembly.compile(interfaceModule() as Uint8Array<ArrayBuffer>);
  const instance = await WebAssembly.instantiate(module, {});
  (instance.exports._initialize as () => void)();
  set_codec(instance.exports);
  await flush();
  expect(t.board.opened).toBe(true);
  expect(t.board.sent[0][0]).toBe(0x00);
  t.board.oninputreport?.({
    data: new DataView(new Uint8Array([0x00, ..."AbCd/rev1".split("").map((c) => c.charCodeAt(0)), 0xfe]).buffer),
    device: t.board as unknown as HidDeviceLike,
  });
  expect(t.connection.connection().status).toBe("Ready");
  t.dispose();
});

test("a codec that fails to instantiate fails the connection with the reason", async () => {
  const t = await connecting(() => Promise.reject(new Error("/tarnell-ui_bg.wasm: HTTP 404")));
  expect(t.board.opened).toBe(false);
  expect(t.web.status()).toEqual({
    kind: "failed",
    name: "Corvane",
    error: "could not load the report codec: Error: /tarnell-ui_bg.wasm: HTTP 404",
  });
  t.dispose();
});
