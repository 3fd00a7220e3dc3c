// The configurator client of the browser mode: the program's layout query, its production-then-
// staging fall-back and its error texts, over the page's own fetch.
import LAYOUT_QUERY from "@tarnell/layout-query";
import { decode } from "../bridge/decode";
import { type Layout, Layout as LayoutDecoder, MetadataDocument } from "../bridge/records";

export { LAYOUT_QUERY };
export const PRODUCTION_URL = "https://pellum.brivane.io";
export const STAGING_URL = "https://staging.pellum.brivane.io";
export const WEB_URL = "https://configure.pellum.brivane.io";
export const ASSET_URL = "https://static.pellum.brivane.io";
export const WEB_RELEASE = "1.3.7-web";

export const PRIVATE_LAYOUT = "This layout is private. Sign in to Pellum to see its legends.";
export const UNKNOWN_REVISION = "Pellum does not know this layout revision.";
export const BLOCKED = "Pellum cannot be reached from this page. Use the desktop app.";

export type Result<T> = { ok: true; value: T } | { ok: false; error: string; private?: boolean };
type Fetch = typeof fetch;

/** A request the page could not send at all (the browser refused it) is a TypeError of fetch. */
async function request(fetcher: Fetch, url: string, init?: RequestInit): Promise<Result<string>> {
  let response: Response;
  try {
    response = await fetcher(url, init);
  } catch (e) {
    return { ok: false, error: e instanceof TypeError ? BLOCKED : `Could not reach Pellum: ${String(e)}` };
  }
  if (!response.ok) return { ok: false, error: `Could not reach Pellum: HTTP status ${response.status}` };
  return { ok: true, value: await response.text() };
}

/** The answer of one layout request, read as the program reads it. */
export function decide_layout(text: string): Result<Layout> {
  let answer: { data?: { layout?: unknown } | null; errors?: { message?: unknown }[] | null };
  try {
    answer = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: `Pellum returned something unexpected: ${(e as Error).message}` };
  }
  const errors = answer.errors ?? [];
  if (errors.length > 0) {
    const messages = errors.map((e) => String(e.message ?? ""));
    if (messages.some((m) => m.includes("PrivateLayout"))) return { ok: false, error: PRIVATE_LAYOUT, private: true };
    return { ok: false, error: `Pellum rejected the request: ${messages.join(", ")}` };
  }
  const layout = answer.data?.layout;
  if (layout === undefined || layout === null) return { ok: false, error: UNKNOWN_REVISION };
  const decoded = decode(LayoutDecoder, layout);
  return decoded.ok ? { ok: true, value: decoded.value } : { ok: false, error: `Pellum returned something unexpected: ${decoded.error}` };
}

async function ask(fetcher: Fetch, base: string, variables: Record<string, string>): Promise<Result<Layout>> {
  const body = JSON.stringify({ operationName: "getLayout", query: LAYOUT_QUERY, variables });
  const answer = await request(fetcher, `${base}/graphql`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body,
  });
  return answer.ok ? decide_layout(answer.value) : answer;
}

/** Production first; on any failure but a private layout, staging's answer is the result. */
export async function fetch_layout(layoutId: string, revisionId: string, geometry: string, fetcher: Fetch = fetch) {
  const variables = { hashId: layoutId, revisionId, geometry };
  const production = await ask(fetcher, PRODUCTION_URL, variables);
  if (production.ok || production.private) return production;
  return ask(fetcher, STAGING_URL, variables);
}

export async function fetch_metadata(fetcher: Fetch = fetch): Promise<Result<MetadataDocument>> {
  const answer = await request(fetcher, `${WEB_URL}/tarnell-startup-data.json?release=${WEB_RELEASE}`);
  if (!answer.ok) return answer;
  try {
    const decoded = decode(MetadataDocument, JSON.parse(answer.value));
    return decoded.ok ? decoded : { ok: false, error: `Pellum returned something unexpected: ${decoded.error}` };
  } catch (e) {
    return { ok: false, error: `Pellum returned something unexpected: ${(e as Error).message}` };
  }
}

/** The key-picture download: "{icon}-{theme}.svg" from the asset host; only an SVG text counts. */
export async function fetch_key_icon(icon: string, theme: string, fetcher: Fetch = fetch): Promise<Result<string>> {
  const answer = await request(fetcher, `${ASSET_URL}/${encodeURIComponent(`${icon}-${theme}`)}.svg`);
  if (!answer.ok) return answer;
  return answer.value.includes("<svg") ? answer : { ok: false, error: "not an SVG" };
}
