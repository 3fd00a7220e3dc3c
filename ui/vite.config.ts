import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";
// @ts-expect-error: a plain ES module of the build scripts, without type declarations
import { tarnellBuild } from "./scripts/tarnell-build.mjs";
// @ts-expect-error: a plain ES module of the build scripts, without type declarations
import { layoutQueryModule } from "./scripts/layout_query.mjs";
// @ts-expect-error: a plain ES module of the build scripts, without type declarations
import { reasonPhrasesModule } from "./scripts/reason_phrases.mjs";

// The program's configuration file; the interface carries it as text:
//   import configText from "@tarnell/config?raw";
const configFile = new URL("../app/config/tarnell.conf.json", import.meta.url).pathname;
// The key geometry of every board, shared with the program's key tables.
const boardsFile = new URL("../shared/geometry/boards.json", import.meta.url).pathname;
// The commands and events between page and program, and the document written from it; read by tests.
const contractFile = new URL("../docs/bridge-contract.json", import.meta.url).pathname;
const bridgeDoc = new URL("../docs/bridge.md", import.meta.url).pathname;

export default defineConfig({
  plugins: [solid(), tarnellBuild(), layoutQueryModule(), reasonPhrasesModule()],
  resolve: {
    alias: [
      { find: /^@tarnell\/config(\?.*)?$/, replacement: `${configFile}$1` },
      { find: /^@tarnell\/boards$/, replacement: boardsFile },
      { find: /^@tarnell\/bridge-contract$/, replacement: contractFile },
      { find: /^@tarnell\/bridge-doc(\?.*)?$/, replacement: `${bridgeDoc}$1` },
    ],
  },
  server: { fs: { allow: [".", configFile, boardsFile] } },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  test: { environment: "jsdom", include: ["src/**/*.test.ts", "src/**/*.test.tsx"] },
});
