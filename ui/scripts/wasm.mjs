// The compiled interface module: the program's keyboard report codec (vorn/vorn-hid-proto) built
// for WebAssembly with clang's wasm32-wasi target, so that the browser mode reads reports with the
// very code the program uses. Compiled once per change of its sources; the result is kept in
// node_modules/.cache.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const CODEC = resolve(here, "../../vorn/vorn-hid-proto");
const SOURCES = ["wasm/report_abi.cpp", "src/report.cpp", "src/commands.cpp"].map((f) => join(CODEC, f));
const HEADERS = ["include/vorn_hid_proto/report.hpp", "include/vorn_hid_proto/commands.hpp"].map((f) => join(CODEC, f));
const CACHE = resolve(here, "../node_modules/.cache/tarnell-wasm");
const COMPILER = process.env.TARNELL_WASM_CXX ?? "clang++-14";
const FLAGS = [
  "--target=wasm32-wasi",
  "-std=c++2b",
  "-O2",
  "-fno-exceptions",
  "-mexec-model=reactor",
  "-Wall",
  "-Werror",
  `-I${join(CODEC, "include")}`,
  "-Wl,--strip-all",
];

/** The module's bytes, compiled when the sources or flags changed since the last build. */
export function interfaceModule() {
  const digest = createHash("sha256");
  digest.update(JSON.stringify([COMPILER, FLAGS]));
  for (const file of [...SOURCES, ...HEADERS]) digest.update(readFileSync(file));
  const out = join(CACHE, `codec-${digest.digest("hex").slice(0, 16)}.wasm`);
  if (!existsSync(out)) {
    mkdirSync(CACHE, { recursive: true });
    const partial = `${out}.partial`;
    try {
      execFileSync(COMPILER, [...FLAGS, ...SOURCES, "-o", partial], { stdio: ["ignore", "inherit", "inherit"] });
    } catch (e) {
      throw new Error(`could not compile the report codec for WebAssembly with ${COMPILER} (scripts/install-deps.sh installs it): ${e.message}`);
    }
    renameSync(partial, out);
  }
  return new Uint8Array(readFileSync(out));
}

// `node scripts/wasm.mjs out.wasm` writes the module, for tests and benchmarks.
if (process.argv[1] === fileURLToPath(import.meta.url) && process.argv[2]) writeFileSync(process.argv[2], interfaceModule());
