import { createRoot, createSignal } from "solid-js";
import { afterEach, describe, expect, test, vi } from "vitest";
import { install_fake_shell, remove_fake_shell, settle } from "../test_support/fake_shell";
import { device } from "../test_support/fixtures";
import { createConnectionStore, DISCONNECTED } from "./connection";
import { createLayoutStore } from "./layout_store";
import { decide_layout, fetch_layout, LAYOUT_QUERY, PRIVATE_LAYOUT } from "../pellum/pellum_client";
import PROGRAM_BODY from "../../../shared/tlx-pellum/tests/fixtures/layout-request-body.json?raw";

const layout = (hashId: string) => ({ hashId, title: "T", geometry: "corvane", revision: { hashId: "R", layers: [] } });

/** A desktop with get_layout answers held until the test gives them. */
function setup() {
  const fake = install_fake_shell();
  const pending: { args: Record<string, unknown>; answer: (v: unknown) => void; fail: (e: unknown) => void }[] = [];
  const plain = fake.invoke.bind(fake);
  fake.invoke = (cmd: string, args?: Record<string, unknown>) => {
    if (cmd !== "get_layout") return plain(cmd, args);
    return new Promise((answer, fail) => pending.push({ args: args ?? {}, answer, fail }));
  };
  return createRoot((dispose) => {
    const connection = createConnectionStore();
    const [account, set_account] = createSignal<string | null>(null);
    const store = createLayoutStore(connection, account);
    const ready = (id: string, layout_id = "L", model: "Corvane" | "WirelessCorvane" = "Corvane") =>
      connection.set_connection({
        ...DISCONNECTED,
        status: "Ready",
        device: device(id, { model }),
        handshake: { layout_id, revision_id: "R", protocol_version: null },
      });
    return { pending, store, connection, ready, set_account, dispose };
  });
}

afterEach(() => remove_fake_shell());

describe("layout store", () => {
  test("a repeated identical handshake asks once; a sign-in asks again and keeps the layout on show", async () => {
    const t = setup();
    t.ready("usb:1");
    t.ready("usb:1");
    await settle();
    expect(t.pending.map((p) => p.args)).toEqual([{ layoutId: "L", revisionId: "R", geometry: "corvane" }]);
    t.pending[0].answer(layout("L"));
    await settle();
    expect(t.store.layout()?.hashId).toBe("L");
    t.set_account("someone");
    await settle();
    expect(t.pending).toHaveLength(2);
    expect([t.store.loading(), t.store.layout()?.hashId]).toEqual([false, "L"]);
    t.dispose();
  });

  test("an answer that arrives after the keyboard was replaced is dropped", async () => {
    const t = setup();
    t.ready("usb:1", "FIRST");
    await settle();
    t.ready("usb:2", "SECOND");
    await settle();
    t.pending[0].answer(layout("FIRST"));
    await settle();
    expect([t.store.layout(), t.store.loading()]).toEqual([null, true]);
    t.pending[1].answer(layout("SECOND"));
    await settle();
    expect(t.store.layout()?.hashId).toBe("SECOND");
    t.dispose();
  });

  test("a wireless keyboard asks with the cabled board's geometry; a disconnect clears the layout", async () => {
    const t = setup();
    t.ready("ble:1", "L", "WirelessCorvane");
    await settle();
    expect(t.pending[0].args.geometry).toBe("corvane");
    t.pending[0].answer(layout("L"));
    await settle();
    t.connection.set_connection(DISCONNECTED);
    expect(t.store.layout()).toBeNull();
    t.dispose();
  });

  test("a private layout sets the private mark; another failure keeps its text", async () => {
    const t = setup();
    t.ready("usb:1");
    await settle();
    t.pending[0].fail(PRIVATE_LAYOUT);
    await settle();
    expect([t.store.is_private(), t.store.error()]).toEqual([true, PRIVATE_LAYOUT]);
    t.set_account("other");
    await settle();
    t.pending[1].fail("Pellum does not know this layout revision.");
    await settle();
    expect([t.store.is_private(), t.store.error()]).toEqual([false, "Pellum does not know this layout revision."]);
    t.dispose();
  });
});

describe("browser-mode layout store", () => {
  afterEach(() => vi.unstubAllGlobals());

  test("an answer the client cannot read ends loading with its text", async () => {
    vi.stubGlobal("fetch", (url: string) =>
      Promise.resolve(url.includes("graphql") ? new Response("null") : new Response(JSON.stringify({ keys: [], categories: [] }))),
    );
    const t = createRoot((dispose) => {
      const connection = createConnectionStore();
      return { connection, store: createLayoutStore(connection, () => null), dispose };
    });
    t.connection.set_connection({
      ...DISCONNECTED,
      status: "Ready",
      device: device("hid:1", { model: "Corvane" }),
      handshake: { layout_id: "L", revision_id: "R", protocol_version: null },
    });
    expect(t.store.loading()).toBe(true);
    await vi.waitFor(() => expect(t.store.loading()).toBe(false));
    expect(t.store.error()).toBe("Pellum returned something unexpected: invalid type: null, expected struct GqlResponse");
    t.dispose();
  });
});

describe("browser-mode configurator client", () => {
  test("sends the program's query text in the body the program sends", async () => {
    expect(LAYOUT_QUERY.length).toBe(1228);
    expect(LAYOUT_QUERY.startsWith("\nquery getLayout($hashId: String!")).toBe(true);
    const bodies: string[] = [];
    const fetcher = ((_url: string, init?: RequestInit) => {
      bodies.push(String(init?.body));
      return Promise.resolve(new Response(JSON.stringify({ data: { layout: layout("L") } })));
    }) as typeof fetch;
    await fetch_layout("yrbLx", "latest", "corvane", fetcher);
    expect(bodies).toEqual([PROGRAM_BODY]);
  });

  const unexpected = (text: string) => `Pellum returned something unexpected: ${text}`;
  test.each([
    ["a private layout", { errors: [{ message: "x PrivateLayout y" }] }, PRIVATE_LAYOUT],
    ["private wins over data", { errors: [{ message: "PrivateLayout" }], data: { layout: layout("L") } }, PRIVATE_LAYOUT],
    ["other errors", { errors: [{ message: "a" }, { message: "b" }] }, "Pellum rejected the request: a, b"],
    ["no layout", { data: { layout: null } }, "Pellum does not know this layout revision."],
    ["no data", { data: null }, "Pellum does not know this layout revision."],
    ["an empty answer", {}, "Pellum does not know this layout revision."],
    ["an empty error list and a layout", { errors: [], data: { layout: layout("L") } }, "ok"],
    ["the envelope's fields in a list", [{ layout: null }], "Pellum does not know this layout revision."],
    ["a null body", null, unexpected("invalid type: null, expected struct GqlResponse")],
    ["an empty list", [], unexpected("invalid length 0, expected struct GqlResponse with 2 elements")],
    ["errors null beside a layout", { errors: null, data: { layout: layout("L") } }, unexpected("invalid type: null, expected a sequence at errors")],
    ["errors a text", { errors: "x" }, unexpected('invalid type: string "x", expected a sequence at errors')],
    ["a null error", { errors: [null] }, unexpected("invalid type: null, expected struct GqlError at errors[0]")],
    ["an error without a message", { errors: [{ path: 1 }] }, unexpected("missing field `message` at errors[0]")],
    ["data a number", { data: 5 }, unexpected("invalid type: number 5, expected struct GqlData at data")],
  ])("%s", (_name, answer, text) => {
    const decided = decide_layout(JSON.stringify(answer));
    expect(decided.ok ? "ok" : decided.error).toBe(text);
  });

  const fetch_of = (answers: Record<string, () => Promise<Response>>) => {
    const urls: string[] = [];
    const fetcher = vi.fn((url: string) => {
      urls.push(url);
      return answers[url.includes("staging") ? "staging" : "production"]();
    });
    return { urls, fetcher: fetcher as unknown as typeof fetch };
  };

  test.each([
    [404, "404 Not Found"],
    [418, "418 I'm a teapot"],
    [502, "502 Bad Gateway"],
    [599, "599 <unknown status code>"],
  ])("status %i reads as the program's HTTP client words it: %s", async (status, text) => {
    // The answer's own phrase plays no part: an HTTP/2 answer has none.
    const answer = () => Promise.resolve(new Response(JSON.stringify({ data: { layout: layout("L") } }), { status, statusText: "Whatever" }));
    const { fetcher } = fetch_of({ production: answer, staging: answer });
    expect(await fetch_layout("L", "R", "corvane", fetcher)).toEqual({ ok: false, error: `Could not reach Pellum: ${text}` });
  });

  test("production that never answers is given up after 15 s and staging is asked", async () => {
    vi.useFakeTimers();
    try {
      let aborted = false;
      const { urls, fetcher } = fetch_of({
        production: () => new Promise<Response>(() => {}),
        staging: () => Promise.resolve(new Response(JSON.stringify({ data: { layout: layout("S") } }))),
      });
      const wrapped = ((url: string, init?: RequestInit) => {
        init?.signal?.addEventListener("abort", () => (aborted = true));
        return fetcher(url, init);
      }) as typeof fetch;
      const result = fetch_layout("L", "R", "corvane", wrapped);
      await vi.advanceTimersByTimeAsync(14_999);
      expect(urls).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(await result).toMatchObject({ ok: true, value: { hashId: "S" } });
      expect([urls.length, aborted]).toEqual([2, true]);
    } finally {
      vi.useRealTimers();
    }
  });

  test("production's private answer is final; another failure asks staging; a blocked page says so", async () => {
    const answer = (body: unknown) => Promise.resolve(new Response(JSON.stringify(body)));
    const private_only = vi.fn(() => answer({ errors: [{ message: "PrivateLayout" }] }));
    expect(await fetch_layout("L", "R", "corvane", private_only as typeof fetch)).toMatchObject({ ok: false, private: true });
    expect(private_only).toHaveBeenCalledTimes(1);

    const urls: string[] = [];
    const fallback = vi.fn((url: string, init?: RequestInit) => {
      urls.push(url);
      expect(JSON.parse(String(init?.body)).variables).toEqual({ hashId: "L", revisionId: "R", geometry: "corvane" });
      return url.includes("staging") ? answer({ data: { layout: layout("L") } }) : answer({ errors: [{ message: "down" }] });
    });
    expect(await fetch_layout("L", "R", "corvane", fallback as unknown as typeof fetch)).toMatchObject({ ok: true });
    expect(urls).toEqual(["https://pellum.brivane.io/graphql", "https://staging.pellum.brivane.io/graphql"]);

    const blocked = vi.fn(() => Promise.reject(new TypeError("Failed to fetch")));
    expect(await fetch_layout("L", "R", "corvane", blocked as typeof fetch)).toMatchObject({
      error: "Pellum cannot be reached from this page. Use the desktop app.",
    });
  });
});
