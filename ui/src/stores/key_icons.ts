// Configurator key pictures for the current theme: from the program (desktop), or from the Cache
// API and the configurator's asset host (browser). Kept in memory for the page's life.
import { createSignal } from "solid-js";
import * as bridge from "../bridge/bridge";
import type { ThemeName } from "../bridge/records";
import { defineContext } from "./context";
import { fetch_key_icon } from "../pellum/pellum_client";

const CACHE = "tarnell-key-icons";
const key_of = (icon: string, theme: ThemeName) => `${icon}-${theme}`;

async function browser_icon(icon: string, theme: ThemeName): Promise<{ ok: true; value: string } | { ok: false; error: string }> {
  const request = `https://tarnell.invalid/key-icons/${encodeURIComponent(key_of(icon, theme))}.svg`;
  const cache = typeof caches === "undefined" ? undefined : await caches.open(CACHE).catch(() => undefined);
  const hit = await cache?.match(request);
  if (hit !== undefined) return { ok: true, value: await hit.text() };
  const answer = await fetch_key_icon(icon, theme);
  if (answer.ok) await cache?.put(request, new Response(answer.value, { headers: { "content-type": "image/svg+xml" } }));
  return answer;
}

export function createKeyIcons() {
  const [pictures, set_pictures] = createSignal<ReadonlyMap<string, string>>(new Map());
  const asked = new Set<string>();
  const keep = (icon: string, theme: ThemeName, svg: string) =>
    set_pictures((m) => new Map([...m, [key_of(icon, theme), svg]]));

  return {
    /** The picture's data URL once it has loaded; asks for it the first time. */
    get(icon: string, theme: ThemeName): string | undefined {
      const key = key_of(icon, theme);
      const svg = pictures().get(key);
      if (svg !== undefined) return `data:image/svg+xml,${encodeURIComponent(svg)}`;
      if (!asked.has(key)) {
        asked.add(key);
        void (async () => {
          let answer: { ok: true; value: string } | { ok: false; error: string };
          if (bridge.is_desktop()) {
            const outcome = await bridge.get_key_icon({ icon, theme });
            answer = outcome.kind === "ok" ? { ok: true, value: outcome.value } : { ok: false, error: outcome.kind === "failed" ? outcome.error : "no program" };
          } else {
            answer = await browser_icon(icon, theme);
          }
          if (answer.ok) keep(icon, theme, answer.value);
          else console.error(`picture legend ${icon}-${theme}: ${answer.error}`);
        })();
      }
      return undefined;
    },
    subscribe: () =>
      bridge.listen_event("key-icon-updated", (event) => {
        if (pictures().has(key_of(event.icon, event.theme))) keep(event.icon, event.theme, event.svg);
      }),
  };
}

export type KeyIcons = ReturnType<typeof createKeyIcons>;
export const [KeyIconsContext, useKeyIcons] = defineContext<KeyIcons>("KeyIcons");
