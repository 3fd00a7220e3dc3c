import { render } from "solid-js/web";
import { expect, test } from "vitest";
import { App } from "./App";

test("the page names the program", () => {
  const root = document.createElement("div");
  const dispose = render(() => <App />, root);
  expect(root.textContent).toContain("Tarnell");
  dispose();
});
