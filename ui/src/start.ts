// The script module's entry: mounts the interface in the page's body, then fetches and instantiates
// the compiled interface module (the program's report codec, which only the browser mode reads
// reports with), so that the first screen never waits for it. The start page awaits the default
// export with the module's address.
import { createComponent, render } from "solid-js/web";
import { App } from "./App";
import { codec_failed, set_codec } from "./devices/codec";

export interface StartOptions {
  /** Address of the compiled interface module (the start page passes its hashed name). */
  module_or_path?: string | URL;
  /** The module's Subresource Integrity value; a module that does not match is refused. */
  module_integrity?: string;
}

/**
 * The codec needs nothing of the system; should the C library still name one of its calls, the
 * call answers "not supported" (52) rather than failing the whole module.
 */
function imports_for(module: WebAssembly.Module): WebAssembly.Imports {
  const imports: Record<string, Record<string, WebAssembly.ImportValue>> = {};
  for (const entry of WebAssembly.Module.imports(module)) {
    if (entry.kind === "function") (imports[entry.module] ??= {})[entry.name] = () => 52;
  }
  return imports;
}

async function instantiate(source: string | URL, integrity?: string): Promise<WebAssembly.Instance> {
  const response = await fetch(source, integrity === undefined ? {} : { integrity });
  if (!response.ok) throw new Error(`${String(source)}: HTTP ${response.status}`);
  let module: WebAssembly.Module;
  if (response.headers.get("content-type")?.split(";")[0].trim() === "application/wasm") {
    module = await WebAssembly.compileStreaming(response);
  } else {
    console.warn(
      "the compiled interface module was not served as application/wasm; compiling it from the whole answer",
    );
    module = await WebAssembly.compile(await response.arrayBuffer());
  }
  return WebAssembly.instantiate(module, imports_for(module));
}

let started: Promise<WebAssembly.Exports> | undefined;

export default function start(options: StartOptions = {}): Promise<WebAssembly.Exports> {
  started ??= (async () => {
    // The desktop shell opens the start page by its file name; the interface's own root is "/".
    if (window.location.pathname === "/index.html") window.history.replaceState(null, "", "/");
    render(() => createComponent(App, {}), document.body);
    try {
      const instance = await instantiate(options.module_or_path ?? "/tarnell-ui_bg.wasm", options.module_integrity);
      const entry = instance.exports._initialize;
      if (typeof entry === "function") entry();
      set_codec(instance.exports);
      return instance.exports;
    } catch (error) {
      codec_failed(error);
      throw error;
    }
  })();
  return started;
}
