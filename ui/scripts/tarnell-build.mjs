// Vite plugin that lays out the interface's build output the way the program embeds it: one script
// module and one compiled module with content-hashed names, the nine stylesheets in their fixed
// order, and a start page that loads them with Subresource Integrity values.
import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync, renameSync, rmSync, rmdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { interfaceModule } from "./wasm.mjs";

/** The stylesheets of ui/assets/styles, in the order the start page links them. */
export const STYLESHEETS = ["styles", "layout", "flash", "connect", "keyboards", "logs", "smart", "settings", "battery"];

const HEAD_MARK = "<!-- tarnell:head -->";
const LOCK_FILE = ".tarnell-build.lock";

const buildHash = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, 16);
export const integrity = (bytes) => `sha384-${createHash("sha384").update(bytes).digest("base64")}`;

function startScript(script, wasm) {
  return [
    `import start, * as bindings from "/${script}";`,
    `const wasm = await start({ module_or_path: "/${wasm}" });`,
    `window.wasmBindings = bindings;`,
    `dispatchEvent(new CustomEvent("tarnell-started", { detail: { wasm } }));`,
  ].join("\n");
}

function startPage(template, { stylesheets, script, wasm }) {
  if (!template.includes(HEAD_MARK)) throw new Error(`index.html has no ${HEAD_MARK} line`);
  const head = [
    ...stylesheets.map((s) => `<link rel="stylesheet" href="/${s.file}" integrity="${s.integrity}">`),
    `<script type="module">\n${startScript(script.file, wasm.file)}\n</script>`,
    `<link rel="modulepreload" href="/${script.file}" crossorigin="anonymous" integrity="${script.integrity}">`,
    `<link rel="preload" href="/${wasm.file}" as="fetch" type="application/wasm" crossorigin="anonymous" integrity="${wasm.integrity}">`,
  ];
  return template.replace(HEAD_MARK, head.join("\n    "));
}

export function tarnellBuild() {
  let root = process.cwd();
  return {
    name: "tarnell-build",
    config(_config, { command }) {
      if (command !== "build") return;
      return {
        build: {
          rolldownOptions: {
            input: { "tarnell-ui": resolve(root, "src/start.ts") },
            // The start page imports the entry's exports, so they must survive.
            preserveEntrySignatures: "strict",
            // One script module: the start page names only it.
            output: { entryFileNames: "tarnell-ui.js", codeSplitting: false },
          },
        },
      };
    },
    configResolved(config) {
      root = config.root;
    },
    // The development server serves the same page with the unhashed sources.
    transformIndexHtml: {
      order: "pre",
      handler(html, context) {
        if (!context.server) return html;
        const head = [
          ...STYLESHEETS.map((name) => `<link rel="stylesheet" href="/assets/styles/${name}.css">`),
          `<script type="module">import start from "/src/start.ts"; await start({ module_or_path: "/tarnell-ui_bg.wasm" });</script>`,
        ];
        return html.replace(HEAD_MARK, head.join("\n    "));
      },
    },
    configureServer(server) {
      server.middlewares.use("/tarnell-ui_bg.wasm", (_request, response) => {
        response.setHeader("Content-Type", "application/wasm");
        response.end(Buffer.from(interfaceModule()));
      });
    },
    writeBundle(options, bundle) {
      const out = options.dir;
      writeFileSync(join(out, LOCK_FILE), "");

      const chunks = Object.values(bundle).filter((item) => item.type === "chunk");
      if (chunks.length !== 1) {
        throw new Error(`the interface must build to one script module, not ${chunks.length}: avoid dynamic imports`);
      }
      const scriptBytes = readFileSync(join(out, chunks[0].fileName));
      const script = { file: `tarnell-ui-${buildHash(scriptBytes)}.js`, integrity: integrity(scriptBytes) };
      renameSync(join(out, chunks[0].fileName), join(out, script.file));

      // Styles imported from code join the shared stylesheet.
      let imported = "";
      for (const item of Object.values(bundle)) {
        if (item.type === "asset" && item.fileName.endsWith(".css")) {
          imported += `\n${readFileSync(join(out, item.fileName), "utf8")}`;
          rmSync(join(out, item.fileName));
        }
      }
      const assetsDir = join(out, "assets");
      if (existsSync(assetsDir) && readdirSync(assetsDir).length === 0) rmdirSync(assetsDir);

      const stylesheets = STYLESHEETS.map((name) => {
        let text = readFileSync(resolve(root, "assets/styles", `${name}.css`), "utf8");
        if (name === "styles") text += imported;
        const bytes = Buffer.from(text);
        const file = `${name}-${buildHash(bytes)}.css`;
        writeFileSync(join(out, file), bytes);
        return { file, integrity: integrity(bytes) };
      });

      const wasmBytes = interfaceModule();
      const wasm = { file: `tarnell-ui-${buildHash(wasmBytes)}_bg.wasm`, integrity: integrity(wasmBytes) };
      writeFileSync(join(out, wasm.file), wasmBytes);

      const template = readFileSync(resolve(root, "index.html"), "utf8");
      writeFileSync(join(out, "index.html"), startPage(template, { stylesheets, script, wasm }));
    },
  };
}
