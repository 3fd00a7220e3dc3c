// The configurator client of the browser mode: the program's layout query, its production-then-
// staging fall-back and its error texts, over the page's own fetch.
import LAYOUT_QUERY from "@tarnell/layout-query";
import { REASON_PHRASES, UNKNOWN_STATUS } from "@tarnell/reason-phrases";
import { type Decoder, DecodeError, decode, describe, json, list, nullable, record, str } from "../bridge/decode";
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

/** The whole exchange with one server, from sending to the last byte of the answer. */
export const REQUEST_TIMEOUT_MS = 15_000;

export type Result<T> = { ok: true; value: T } | { ok: false; error: string; private?: boolean };
type Fetch = typeof fetch;

const unreachable = (text: string): Result<never> => ({ ok: false, error: `Could not reach Pellum: ${text}` });
const unexpected = (text: string): Result<never> => ({ ok: false, error: `Pellum returned something unexpected: ${text}` });

/** A refused status as the program's HTTP client words it: the number and the table's phrase, never the answer's. */
export const status_text = (status: number) => `${status} ${REASON_PHRASES.get(status) ?? UNKNOWN_STATUS}`;

const TIMED_OUT = Symbol("timed out");

/**
 * One request with the program's rules: a bound on the whole exchange, only statuses 200 to 299,
 * the body read only then. A request the page could not send at all (the browser refused it) is a
 * TypeError of fetch.
 */
async function request(fetcher: Fetch, url: string, init?: RequestInit): Promise<Result<string>> {
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  // A fetch that does not heed the abort is given up all the same.
  const expiry = new Promise<typeof TIMED_OUT>((done) => {
    timer = setTimeout(() => {
      abort.abort();
      done(TIMED_OUT);
    }, REQUEST_TIMEOUT_MS);
  });
  const timed_out = `the request timed out after ${REQUEST_TIMEOUT_MS / 1000} seconds`;
  try {
    let response: Response | typeof TIMED_OUT;
    try {
      response = await Promise.race([fetcher(url, { ...init, signal: abort.signal }), expiry]);
    } catch (e) {
      if (abort.signal.aborted) return unreachable(timed_out);
      return e instanceof TypeError ? { ok: false, error: BLOCKED } : unreachable(String(e));
    }
    if (response === TIMED_OUT) return unreachable(timed_out);
    if (response.status < 200 || response.status > 299) return unreachable(status_text(response.status));
    try {
      const body = await Promise.race([response.text(), expiry]);
      return body === TIMED_OUT ? unreachable(timed_out) : { ok: true, value: body };
    } catch (e) {
      return unreachable(abort.signal.aborted ? timed_out : String(e));
    }
  } finally {
    clearTimeout(timer);
  }
}

/**
 * A record of the answer envelope: an object with its fields by name, unknown ones skipped, or a
 * list of its fields in order, of which the first must be there.
 */
function envelope<T>(name: string, names: string[], fields: Decoder<T>): Decoder<T> {
  return (value, path) => {
    if (Array.isArray(value)) {
      if (value.length === 0) {
        const count = `${names.length} element${names.length === 1 ? "" : "s"}`;
        throw new DecodeError(path, `invalid length 0, expected struct ${name} with ${count}`);
      }
      return fields(Object.fromEntries(value.slice(0, names.length).map((v, i) => [names[i], v])), path);
    }
    if (typeof value !== "object" || value === null) throw new DecodeError(path, `invalid type: ${describe(value)}, expected struct ${name}`);
    return fields(value, path);
  };
}

const GqlError = envelope("GqlError", ["message"], record({ message: str }));
const GqlData = envelope("GqlData", ["layout"], record({ layout: nullable(json) }));
const gql_errors = list(GqlError);
const GqlResponse = envelope(
  "GqlResponse",
  ["data", "errors"],
  record({
    data: nullable(GqlData),
    // Absent is no errors; null is not a list.
    errors: ((v, p) => (v === undefined ? [] : gql_errors(v, p))) as Decoder<{ message: string }[]>,
  }),
);

/** The answer of one layout request, read as the program reads it. */
export function decide_layout(text: string): Result<Layout> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    return unexpected((e as Error).message);
  }
  const answer = decode(GqlResponse, parsed);
  if (!answer.ok) return unexpected(answer.error);
  const { data, errors } = answer.value;
  if (errors.length > 0) {
    const messages = errors.map((e) => e.message);
    if (messages.some((m) => m.includes("PrivateLayout"))) return { ok: false, error: PRIVATE_LAYOUT, private: true };
    return { ok: false, error: `Pellum rejected the request: ${messages.join(", ")}` };
  }
  const layout = data?.layout ?? null;
  if (layout === null) return { ok: false, error: UNKNOWN_REVISION };
  const decoded = decode(LayoutDecoder, layout);
  return decoded.ok ? { ok: true, value: decoded.value } : unexpected(decoded.error);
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
  // The members in the order of their names, as the program writes them.
  const variables = { geometry, hashId: layoutId, revisionId };
  const production = await ask(fetcher, PRODUCTION_URL, variables);
  if (production.ok || production.private) return production;
  return ask(fetcher, STAGING_URL, variables);
}

export async function fetch_metadata(fetcher: Fetch = fetch): Promise<Result<MetadataDocument>> {
  const answer = await request(fetcher, `${WEB_URL}/tarnell-startup-data.json?release=${WEB_RELEASE}`);
  if (!answer.ok) return answer;
  try {
    const decoded = decode(MetadataDocument, JSON.parse(answer.value));
    return decoded.ok ? decoded : unexpected(decoded.error);
  } catch (e) {
    return unexpected((e as Error).message);
  }
}

/** The key-picture download: "{icon}-{theme}.svg" from the asset host; only an SVG text counts. */
export async function fetch_key_icon(icon: string, theme: string, fetcher: Fetch = fetch): Promise<Result<string>> {
  const answer = await request(fetcher, `${ASSET_URL}/${encodeURIComponent(`${icon}-${theme}`)}.svg`);
  if (!answer.ok) return answer;
  return answer.value.includes("<svg") ? answer : { ok: false, error: "not an SVG" };
}
