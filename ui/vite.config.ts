import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";
// @ts-expect-error: a plain ES module of the build scripts, without type declarations
import { tarnellBuild } from "./scripts/tarnell-build.mjs";

// The program's configuration file; the interface carries it as text:
//   import configText from "@tarnell/config?raw";
const configFile = new URL("../app/config/tarnell.conf.json", import.meta.url).pathname;

export default defineConfig({
  plugins: [solid(), tarnellBuild()],
  resolve: { alias: [{ find: /^@tarnell\/config(\?.*)?$/, replacement: `${configFile}$1` }] },
  server: { fs: { allow: [".", configFile] } },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  test: { environment: "jsdom", include: ["src/**/*.test.ts", "src/**/*.test.tsx"] },
});
