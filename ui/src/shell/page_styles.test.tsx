// Pages that link their own sheet: nothing of the page shows before its sheet applies, each sheet is
// linked once and in cascade order, and a sheet that fails or never answers does not hide its page.
import { render } from "solid-js/web";
import { afterEach, describe, expect, test, vi } from "vitest";
import { load_page_styles, type PageSheets, SHEET_WAIT_MS, with_page_styles } from "./page_styles";

// Names differ from test to test: a sheet, once linked, stays linked for the page's life.
const sheets: PageSheets = {
  first: { href: "/first-0123.css", integrity: "sha384-first" },
  second: { href: "/second-4567.css", integrity: "sha384-second" },
  third: { href: "/third-89ab.css", integrity: null },
  failing: { href: "/failing.css", integrity: null },
  silent: { href: "/silent.css", integrity: null },
};

const link_of = (name: string) => document.head.querySelector<HTMLLinkElement>(`link[data-page="${name}"]`);

function mount(name: string) {
  const Page = with_page_styles(name, () => <h1>{name} page</h1>, sheets);
  const root = document.createElement("main");
  document.body.append(root);
  const dispose = render(() => <Page />, root);
  return { root, dispose };
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("page styles", () => {
  test("a page shows once its sheet has loaded, and at once when shown again", async () => {
    const first = mount("first");
    const link = link_of("first");
    expect(link?.rel).toBe("stylesheet");
    expect(link?.getAttribute("href")).toBe("/first-0123.css");
    expect(link?.integrity).toBe("sha384-first");
    expect(first.root.textContent).toBe("");

    link!.dispatchEvent(new Event("load"));
    await load_page_styles("first", sheets);
    expect(first.root.textContent).toBe("first page");
    first.dispose();

    const again = mount("first");
    expect(again.root.textContent).toBe("first page");
    expect(document.head.querySelectorAll('link[data-page="first"]')).toHaveLength(1);
    again.dispose();
  });

  test("sheets keep their cascade order whatever order their pages are shown in", () => {
    for (const name of ["third", "first", "second"]) void load_page_styles(name, sheets);
    const order = [...document.head.querySelectorAll<HTMLLinkElement>("link[data-page]")].map((l) => l.dataset.page);
    expect(order.filter((name) => ["first", "second", "third"].includes(name!))).toEqual(["first", "second", "third"]);
  });

  test.each([
    ["failing", "could not be loaded", () => link_of("failing")!.dispatchEvent(new Event("error"))],
    ["silent", `did not load within ${SHEET_WAIT_MS} ms`, () => vi.advanceTimersByTime(SHEET_WAIT_MS)],
  ])("a %s sheet lets its page show and says why", async (name, why, settle) => {
    vi.useFakeTimers();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const page = mount(name);
    vi.advanceTimersByTime(SHEET_WAIT_MS - 1);
    expect(page.root.textContent).toBe("");
    settle();
    await load_page_styles(name, sheets);
    expect(page.root.textContent).toBe(`${name} page`);
    expect(logged).toHaveBeenCalledWith(`the ${name} page's stylesheet ${why}`);
    page.dispose();
  });
});
