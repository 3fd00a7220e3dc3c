// Loads the embedded interface in headless Chromium from the loopback asset server (the program's
// own table, fallbacks and policy header) and checks that it starts with no integrity, policy or
// script errors, also when a route of the interface is reloaded directly, with the start page's own
// styles and the sheet of the page shown, none other.
//   node scripts/e2e.mjs <path to tarnell_asset_server>
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const serverPath = process.argv[2] ?? process.env.TARNELL_ASSET_SERVER;
if (!serverPath) {
  console.error("usage: node scripts/e2e.mjs <tarnell_asset_server>");
  process.exit(2);
}

const server = spawn(serverPath, [], { stdio: ["pipe", "pipe", "inherit"] });
const origin = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(line.trim().replace(/\/$/, "")));
  server.once("error", reject);
  server.once("exit", (code) => reject(new Error(`the asset server exited with ${code}`)));
});

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});

let passed = 0;
let failed = 0;

async function check(name, path, pageSheets) {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) =>
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
    window.__started = new Promise((resolve) => addEventListener("tarnell-started", () => resolve(true)));
  });
  try {
    const response = await page.goto(`${origin}${path}`, { waitUntil: "load" });
    if (!response?.ok()) problems.push(`${path} answered ${response?.status()}`);
    if (!response?.headers()["content-security-policy"]?.includes("'wasm-unsafe-eval'")) problems.push("no policy header");
    const started = await page.evaluate(() => Promise.race([window.__started, new Promise((r) => setTimeout(() => r(false), 5000))]));
    if (!started) problems.push("the interface did not announce its start");
    const mounted = await page.evaluate(() => document.body.childElementCount > 0 && typeof window.wasmBindings?.default === "function");
    if (!mounted) problems.push("nothing was mounted in the body");
    // The start page's own sheet, then the sheet of the page shown, once its content is there.
    await page.locator("main.content > *").first().waitFor({ timeout: 5000 });
    const sheets = await page.evaluate(() =>
      [...document.styleSheets].map((sheet) => ({ href: sheet.href, rules: sheet.cssRules.length })),
    );
    const inline = sheets.filter((sheet) => sheet.href === null);
    if (inline.length !== 1 || inline[0].rules === 0) problems.push(`the start page's styles: ${JSON.stringify(inline)}`);
    const linked = sheets.filter((sheet) => sheet.href !== null);
    const names = linked.map((sheet) => new URL(sheet.href).pathname.replace(/^\/|-[0-9a-f]{16}\.css$/g, ""));
    if (names.join() !== pageSheets.join()) problems.push(`linked sheets ${names}, expected ${pageSheets}`);
    for (const sheet of linked) if (sheet.rules === 0) problems.push(`${sheet.href} holds no rules`);
    const fonts = await page.evaluate(async () => {
      await document.fonts.load('16px "pellum"', "\ue932");
      await document.fonts.load('16px "Inter"', "Tarnell");
      return [document.fonts.check('16px "pellum"', "\ue932"), document.fonts.check('16px "Inter"', "Tarnell")];
    });
    if (!fonts.every(Boolean)) problems.push(`fonts did not load: ${fonts}`);
    problems.push(...(await page.evaluate(() => window.__violations)).map((v) => `policy violation: ${v}`));
  } catch (error) {
    problems.push(String(error));
  }
  await page.close();
  if (problems.length === 0) {
    passed += 1;
    console.log(`ok: ${name}`);
  } else {
    failed += 1;
    console.log(`FAILED: ${name}\n  ${problems.join("\n  ")}`);
  }
}

try {
  await check("start page", "/", []);
  await check("reload of a route", "/battery/sessions/3", ["battery"]);
  await check("reload of the live page", "/layout", ["layout"]);
} finally {
  await browser.close();
  server.stdin.end();
  server.kill();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
