// The configurator layout of the live keyboard and the keycode metadata that turns its key codes
// into legends. The program fetches both on the desktop; the page fetches them in a browser.
import { type Accessor, createEffect, createMemo, createSignal, on } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { Layout, MetadataDocument } from "../bridge/records";
import { GEOMETRY_SLUGS } from "../devices/models";
import type { ConnectionStore } from "./connection";
import { defineContext } from "./context";
import * as client from "../pellum/pellum_client";

export interface LayoutRequest {
  layoutId: string;
  revisionId: string;
  geometry: string;
}

export type Loadable<T> = { kind: "none" } | { kind: "loading" } | { kind: "loaded"; value: T } | { kind: "failed"; error: string };

const same_request = (a: LayoutRequest | null, b: LayoutRequest | null) =>
  a === b ||
  (a !== null && b !== null && a.layoutId === b.layoutId && a.revisionId === b.revisionId && a.geometry === b.geometry);

type Answer<T> = { ok: true; value: T } | { ok: false; error: string };

async function load_layout(request: LayoutRequest): Promise<Answer<Layout>> {
  if (!bridge.is_desktop()) return client.fetch_layout(request.layoutId, request.revisionId, request.geometry);
  const outcome = await bridge.get_layout(request);
  if (outcome.kind === "ok") return { ok: true, value: outcome.value };
  return { ok: false, error: outcome.kind === "failed" ? outcome.error : client.BLOCKED };
}

export function createLayoutStore(connection: ConnectionStore, account: Accessor<string | null>) {
  const [layout, set_layout] = createSignal<Layout | null>(null);
  const [loading, set_loading] = createSignal(false);
  const [error, set_error] = createSignal<string | null>(null);
  const [is_private, set_private] = createSignal(false);
  const [metadata, set_metadata] = createSignal<Loadable<MetadataDocument>>({ kind: "none" });
  let remembered: LayoutRequest | null = null;

  /** Only a ready keyboard of known model with a handshake asks for a layout. */
  const request = createMemo<LayoutRequest | null>(
    () => {
      const record = connection.connection();
      const model = record.device?.model ?? null;
      if (record.status !== "Ready" || record.handshake === null || model === null) return null;
      return { layoutId: record.handshake.layout_id, revisionId: record.handshake.revision_id, geometry: GEOMETRY_SLUGS[model] };
    },
    null,
    { equals: same_request },
  );

  createEffect(
    on([request, account], ([wanted]) => {
      if (wanted === null) {
        set_layout(null);
        set_loading(false);
        set_error(null);
        set_private(false);
        remembered = null;
        return;
      }
      // The browser fetches the keycode list itself, once, when it first needs it.
      if (!bridge.is_desktop()) void load_metadata();
      if (!same_request(wanted, remembered)) set_loading(true);
      // Whatever goes wrong, the load ends with a text rather than leaving the page loading.
      const failed = (e: unknown): Answer<Layout> => ({ ok: false, error: e instanceof Error ? e.message : String(e) });
      void load_layout(wanted).catch(failed).then((answer) => {
        // An answer for a request that is no longer current is dropped.
        if (!same_request(request(), wanted)) return;
        remembered = wanted;
        set_loading(false);
        if (answer.ok) {
          set_layout(answer.value);
          set_error(null);
          set_private(false);
        } else {
          set_layout(null);
          set_error(answer.error);
          set_private(answer.error === client.PRIVATE_LAYOUT);
        }
      });
    }),
  );

  const key_index = createMemo(() => {
    const doc = metadata();
    const map = new Map<string, Record<string, unknown>>();
    if (doc.kind === "loaded") for (const key of doc.value.keys) map.set(String(key.code), key);
    return map;
  });
  const category_codes = createMemo(() => {
    const doc = metadata();
    const map = new Map<number, string>();
    if (doc.kind === "loaded") for (const c of doc.value.categories) map.set(c.id, c.code);
    return map;
  });

  return {
    request,
    layout,
    loading,
    is_private,
    metadata,
    /** The text after "Legends unavailable: ", when the layout or the metadata failed. */
    error: () => {
      const doc = metadata();
      return error() ?? (doc.kind === "failed" ? doc.error : null);
    },
    layers: (): unknown[] => layout()?.revision.layers ?? [],
    /** The metadata record of a key code, if the document knows it. */
    key_data: (code: string) => key_index().get(code),
    category_code: (id: number) => category_codes().get(id),
    load_metadata,
  };
  async function load_metadata() {
      if (metadata().kind === "loading" || metadata().kind === "loaded") return;
      set_metadata({ kind: "loading" });
      if (bridge.is_desktop()) {
        const outcome = await bridge.get_metadata();
        if (outcome.kind === "ok") set_metadata({ kind: "loaded", value: outcome.value });
        else set_metadata({ kind: "failed", error: outcome.kind === "failed" ? outcome.error : client.BLOCKED });
        return;
      }
      const answer = await client.fetch_metadata();
      set_metadata(answer.ok ? { kind: "loaded", value: answer.value } : { kind: "failed", error: answer.error });
  }
}

export type LayoutState = ReturnType<typeof createLayoutStore>;
export const [LayoutContext, useLayout] = defineContext<LayoutState>("LayoutState");
