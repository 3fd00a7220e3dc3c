// The script module's entry: fetches and instantiates the compiled interface module, then mounts the
// interface in the page's body. The start page awaits the default export with the module's address.
import { createComponent, render } from "solid-js/web";
import { App } from "./App";

export interface StartOptions {
  /** Address of the compiled interface module (the start page passes its hashed name). */
  module_or_path?: string | URL;
}

// What the compiled module may import from the page; empty until the shared code needs more.
const imports: WebAssembly.Imports = {};

async function instantiate(source: string | URL): Promise<WebAssembly.Instance> {
  const response = await fetch(source);
  if (!response.ok) throw new Error(`${String(source)}: HTTP ${response.status}`);
  if (response.headers.get("content-type")?.split(";")[0].trim() === "application/wasm") {
    return (await WebAssembly.instantiateStreaming(response, imports)).instance;
  }
  console.warn(
    "the compiled interface module was not served as application/wasm; compiling it from the whole answer",
  );
  return (await WebAssembly.instantiate(await response.arrayBuffer(), imports)).instance;
}

let started: Promise<WebAssembly.Exports> | undefined;

export default function start(options: StartOptions = {}): Promise<WebAssembly.Exports> {
  started ??= (async () => {
    const instance = await instantiate(options.module_or_path ?? "/tarnell-ui_bg.wasm");
    const entry = instance.exports.start;
    if (typeof entry === "function") entry();
    // The desktop shell opens the start page by its file name; the interface's own root is "/".
    if (window.location.pathname === "/index.html") window.history.replaceState(null, "", "/");
    render(() => createComponent(App, {}), document.body);
    return instance.exports;
  })();
  return started;
}
