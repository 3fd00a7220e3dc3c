import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";
// @ts-expect-error: a plain ES module of the build scripts, without type declarations
import { tarnellBuild } from "./scripts/tarnell-build.mjs";

export default defineConfig({
  plugins: [solid(), tarnellBuild()],
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  test: { environment: "jsdom", include: ["src/**/*.test.ts", "src/**/*.test.tsx"] },
});
