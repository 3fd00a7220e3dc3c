// Vite plugin that lays out the interface's build output the way the program embeds it: one script
// module and one compiled module with content-hashed names, the nine stylesheets, and a start page
// that paints its first screen without waiting for anything but the script module.
//
// The start page carries the start sheets inline: the shared sheet (with the styles imported from
// code), the keyboards page and the connect screen (the two faces of "/") and the logs sheet, which
// every page holds. Each other page's sheet is linked by the page itself when it is first shown
// (`@tarnell/page-styles` tells the interface their hashed names and integrity values), and the
// compiled module is instantiated after the first render.
import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync, renameSync, rmSync, rmdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { interfaceModule } from "./wasm.mjs";

/** The stylesheets of ui/assets/styles, in their cascade order. */
export const STYLESHEETS = ["styles", "layout", "flash", "connect", "keyboards", "logs", "smart", "settings", "battery"];
/** The sheets the start page carries inline, in this order. */
export const START_SHEETS = ["styles", "connect", "keyboards", "logs"];
/** The sheets a page links when it is first shown. */
export const PAGE_SHEETS = STYLESHEETS.filter((name) => !START_SHEETS.includes(name));

const HEAD_MARK = "<!-- tarnell:head -->";
const LOCK_FILE = ".tarnell-build.lock";
const PAGE_STYLES_ID = "\0tarnell-page-styles";

const buildHash = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, 16);
export const integrity = (bytes) => `sha384-${createHash("sha384").update(bytes).digest("base64")}`;

function sheetText(root, name) {
  return readFileSync(resolve(root, "assets/styles", `${name}.css`), "utf8");
}

/** A page sheet as the build writes it: its bytes are the source file's. */
function pageSheet(root, name) {
  const bytes = Buffer.from(sheetText(root, name));
  return { name, bytes, file: `${name}-${buildHash(bytes)}.css`, integrity: integrity(bytes) };
}

/** The selectors of a sheet's rules, comments left out. */
function selectors(text) {
  const found = new Set();
  for (const match of text.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{/g)) {
    for (const selector of match[1].split(",")) {
      const s = selector.trim().replace(/\s+/g, " ");
      if (s && !s.startsWith("@") && !/^(from|to|\d+%)$/.test(s)) found.add(s);
    }
  }
  return found;
}

/**
 * Page sheets now come after the start sheets in the cascade, wherever they stood before: one that
 * restyled a selector of a start sheet would change the start screen once its page had been shown.
 */
export function checkPageSheets(root) {
  const started = new Map();
  for (const name of START_SHEETS.filter((n) => n !== "styles")) {
    for (const selector of selectors(sheetText(root, name))) started.set(selector, name);
  }
  for (const name of PAGE_SHEETS) {
    for (const selector of selectors(sheetText(root, name))) {
      if (started.has(selector)) {
        throw new Error(`${name}.css restyles "${selector}" of ${started.get(selector)}.css, a sheet of the start page`);
      }
    }
  }
}

function startScript(script, wasm) {
  return [
    `import start, * as bindings from "/${script.file}";`,
    `const wasm = await start({ module_or_path: "/${wasm.file}", module_integrity: "${wasm.integrity}" });`,
    `window.wasmBindings = bindings;`,
    `dispatchEvent(new CustomEvent("tarnell-started", { detail: { wasm } }));`,
  ].join("\n");
}

function startPage(template, { styles, script, wasm }) {
  if (!template.includes(HEAD_MARK)) throw new Error(`index.html has no ${HEAD_MARK} line`);
  if (styles.includes("</style")) throw new Error("a start sheet holds </style, which would end the page's style element");
  const head = [
    `<style>${styles}</style>`,
    `<script type="module">\n${startScript(script, wasm)}\n</script>`,
    `<link rel="modulepreload" href="/${script.file}" crossorigin="anonymous" integrity="${script.integrity}">`,
  ];
  return template.replace(HEAD_MARK, head.join("\n    "));
}

export function tarnellBuild() {
  let root = process.cwd();
  let building = false;
  return {
    name: "tarnell-build",
    config(_config, { command }) {
      building = command === "build";
      if (!building) return;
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
    buildStart() {
      if (building) checkPageSheets(root);
    },
    // `import sheets from "@tarnell/page-styles"`: each page sheet's address and integrity value.
    // Under Vitest there are none: jsdom loads no stylesheet, so pages do not wait for one.
    resolveId: (source) => (source === "@tarnell/page-styles" ? PAGE_STYLES_ID : undefined),
    load(id) {
      if (id !== PAGE_STYLES_ID) return undefined;
      const sheets = {};
      if (!process.env.VITEST) {
        for (const name of PAGE_SHEETS) {
          this.addWatchFile?.(resolve(root, "assets/styles", `${name}.css`));
          const sheet = pageSheet(root, name);
          sheets[name] = building
            ? { href: `/${sheet.file}`, integrity: sheet.integrity }
            : { href: `/assets/styles/${name}.css`, integrity: null };
        }
      }
      return `export default ${JSON.stringify(sheets)};`;
    },
    // The development server serves the same page with the unhashed sources; it links the start
    // sheets rather than inlining them, so that they reload on change.
    transformIndexHtml: {
      order: "pre",
      handler(html, context) {
        if (!context.server) return html;
        const head = [
          ...START_SHEETS.map((name) => `<link rel="stylesheet" href="/assets/styles/${name}.css">`),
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

      // Every sheet stays a file of its own; the start sheets' files are what the start page inlines.
      const texts = {};
      for (const name of STYLESHEETS) {
        let text = sheetText(root, name);
        if (name === "styles") text += imported;
        const bytes = Buffer.from(text);
        const file = PAGE_SHEETS.includes(name) ? pageSheet(root, name).file : `${name}-${buildHash(bytes)}.css`;
        writeFileSync(join(out, file), bytes);
        texts[name] = text;
      }
      const styles = START_SHEETS.map((name) => texts[name]).join("");

      const wasmBytes = interfaceModule();
      const wasm = { file: `tarnell-ui-${buildHash(wasmBytes)}_bg.wasm`, integrity: integrity(wasmBytes) };
      writeFileSync(join(out, wasm.file), wasmBytes);

      const template = readFileSync(resolve(root, "index.html"), "utf8");
      writeFileSync(join(out, "index.html"), startPage(template, { styles, script, wasm }));
    },
  };
}
