// The sheets of the pages the start page does not carry: each is linked when its page is first
// shown, and the page's content waits for it, so that no page shows unstyled and the first screen
// never waits for pages it does not show.
import { type Component, createSignal, Show } from "solid-js";
import page_sheets from "@tarnell/page-styles";

export interface PageSheet {
  href: string;
  /** Subresource Integrity value; null from the development server. */
  integrity: string | null;
}
export type PageSheets = Record<string, PageSheet>;

/** A sheet that neither loads nor fails within this time lets its page show anyway. */
export const SHEET_WAIT_MS = 3000;

const linked = new Map<string, Promise<void>>();
const settled = new Set<string>();

/** Whether the page may show now: its sheet has loaded (or failed), or it has none to wait for. */
export function page_styles_ready(name: string, sheets: PageSheets = page_sheets): boolean {
  return sheets[name] === undefined || settled.has(name);
}

/**
 * Links the sheet `name` once, keeping the sheets in the order of `sheets` (their cascade order),
 * and settles when it has loaded, failed or not answered within SHEET_WAIT_MS; never rejects.
 */
export function load_page_styles(name: string, sheets: PageSheets = page_sheets): Promise<void> {
  const sheet = sheets[name];
  if (sheet === undefined) return Promise.resolve();
  let loading = linked.get(name);
  if (loading !== undefined) return loading;
  loading = new Promise<void>((resolve) => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = sheet.href;
    if (sheet.integrity !== null) link.integrity = sheet.integrity;
    link.dataset.page = name;
    const done = (failure?: string) => {
      clearTimeout(timer);
      if (failure !== undefined) console.error(`the ${name} page's stylesheet ${failure}`);
      settled.add(name);
      resolve();
    };
    const timer = setTimeout(() => done(`did not load within ${SHEET_WAIT_MS} ms`), SHEET_WAIT_MS);
    link.addEventListener("load", () => done(), { once: true });
    link.addEventListener("error", () => done("could not be loaded"), { once: true });
    const order = Object.keys(sheets);
    const later = [...document.head.querySelectorAll<HTMLLinkElement>("link[data-page]")].find(
      (other) => order.indexOf(other.dataset.page ?? "") > order.indexOf(name),
    );
    document.head.insertBefore(link, later ?? null);
  });
  linked.set(name, loading);
  return loading;
}

/** The page `Page`, shown once the sheet `name` applies; until then its place stays empty. */
export function with_page_styles<P extends object>(name: string, Page: Component<P>, sheets: PageSheets = page_sheets): Component<P> {
  return (props) => {
    const [ready, set_ready] = createSignal(page_styles_ready(name, sheets));
    if (!ready()) void load_page_styles(name, sheets).then(() => set_ready(true));
    return (
      <Show when={ready()}>
        <Page {...props} />
      </Show>
    );
  };
}
