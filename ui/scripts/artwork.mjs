// Draws the interface's pictures into ui/public: the board and reset-button pictures from the key
// geometry, the application icon (PNG and ICO), and builds the two fonts (scripts/fonts.py).
// Outputs newer than their inputs are kept, so a rebuild of the interface stays quick.
//   node scripts/artwork.mjs [--force]
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Resvg } from "@resvg/resvg-js";

const here = dirname(fileURLToPath(import.meta.url));
const publicDir = resolve(here, "../public");
const force = process.argv.includes("--force");
const boardsFile = resolve(here, "../../shared/geometry/boards.json");
const inputs = [fileURLToPath(import.meta.url), boardsFile, join(here, "fonts.py"), join(here, "glyphs.py")];

// The key rectangles of the four boards by slug ([x, y, w, h, rotation?] in key units), from the
// geometry file the program's key tables come from too.
const BOARDS = Object.fromEntries(
  JSON.parse(readFileSync(boardsFile, "utf8")).boards.map((b) => [
    b.slug,
    { split: b.split, keys: b.keys.map((k) => (k.rotation ? [k.x, k.y, k.w, k.h, k.rotation] : [k.x, k.y, k.w, k.h])) },
  ]),
);
const newestInput = Math.max(...inputs.filter(existsSync).map((file) => statSync(file).mtimeMs));

function fresh(file) {
  return !force && existsSync(file) && statSync(file).mtimeMs >= newestInput;
}

function write(relative, bytes) {
  const file = join(publicDir, relative);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

function png(svg, width) {
  return new Resvg(svg, { fitTo: { mode: "width", value: width }, font: { loadSystemFonts: false } }).render().asPng();
}

// ---- boards ----------------------------------------------------------------------------------

function corners([x, y, w, h, rotation]) {
  const points = [[x, y], [x + w, y], [x + w, y + h], [x, y + h]];
  if (!rotation) return points;
  const [angle, cx, cy] = rotation;
  const a = (angle * Math.PI) / 180;
  return points.map(([px, py]) => [
    cx + (px - cx) * Math.cos(a) - (py - cy) * Math.sin(a),
    cy + (px - cx) * Math.sin(a) + (py - cy) * Math.cos(a),
  ]);
}

function extent(keys, pad) {
  const all = keys.flatMap(corners);
  const xs = all.map((p) => p[0]);
  const ys = all.map((p) => p[1]);
  return { x: Math.min(...xs) - pad, y: Math.min(...ys) - pad, w: Math.max(...xs) - Math.min(...xs) + 2 * pad, h: Math.max(...ys) - Math.min(...ys) + 2 * pad };
}

function keyRect([x, y, w, h, rotation], inset, radius, attributes) {
  const transform = rotation ? ` transform="rotate(${rotation[0]} ${rotation[1]} ${rotation[2]})"` : "";
  return `<rect x="${x + inset}" y="${y + inset}" width="${w - 2 * inset}" height="${h - 2 * inset}" rx="${radius}"${transform} ${attributes}/>`;
}

// Fits the board into a square picture, centred, leaving room for the marker above it.
function frame(keys, size, body) {
  const box = extent(keys, 0.6);
  const side = Math.max(box.w, box.h);
  const x = box.x - (side - box.w) / 2;
  const y = box.y - (side - box.h) / 2;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="${x} ${y} ${side} ${side}">${body}</svg>`;
}

function boardPicture(board) {
  const { keys } = board;
  const isThumb = (key) => Boolean(key[4]);
  const body = [
    `<defs><linearGradient id="cap" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffffff"/><stop offset="1" stop-color="#e4e4ea"/></linearGradient></defs>`,
    // The case: each key's footprint grown until neighbours merge.
    `<g fill="#2d2748">${keys.map((k) => keyRect(k, -0.22, 0.3, "")).join("")}</g>`,
    `<g stroke="#14102a" stroke-width="0.04">${keys
      .map((k) => keyRect(k, 0.07, 0.14, `fill="${isThumb(k) ? "#fcac7e" : "url(#cap)"}"`))
      .join("")}</g>`,
  ].join("");
  return frame(keys, 288, body);
}

// Where each board's reset button sits: the top inner corner of the left half, or the top edge of a
// one-piece board, in key units.
function resetPoint(board) {
  const left = board.split === null ? board.keys : board.keys.slice(0, board.split);
  const top = left.reduce((best, key) => (key[1] < best[1] || (key[1] === best[1] && key[0] > best[0]) ? key : best));
  return board.split === null ? [top[0] + top[2] / 2, top[1] - 0.05] : [top[0] + top[2] - 0.1, top[1] - 0.05];
}

function resetPicture(board, theme, size) {
  const colours = {
    light: { caseFill: "#e4e4ea", cap: "#ffffff", ink: "#3f3f46" },
    dark: { caseFill: "#2d2748", cap: "#1d1738", ink: "#d4d4dd" },
    both: { caseFill: "#8a8794", cap: "#b9b7c2", ink: "#4b4858" },
  }[theme];
  const [px, py] = resetPoint(board);
  const body = [
    `<g fill="${colours.caseFill}">${board.keys.map((k) => keyRect(k, -0.2, 0.3, "")).join("")}</g>`,
    `<g fill="${colours.cap}" stroke="${colours.ink}" stroke-width="0.035">${board.keys.map((k) => keyRect(k, 0.08, 0.14, "")).join("")}</g>`,
    // The reset button: a peach target with a pin pointing at it from above.
    `<circle cx="${px}" cy="${py}" r="0.62" fill="none" stroke="#fcac7e" stroke-width="0.16"/>`,
    `<circle cx="${px}" cy="${py}" r="0.24" fill="#fcac7e"/>`,
    `<path d="M ${px} ${py - 0.9} L ${px - 0.35} ${py - 1.6} L ${px + 0.35} ${py - 1.6} Z" fill="#fcac7e"/>`,
  ].join("");
  return frame(board.keys, size, body);
}

// ---- application icon ------------------------------------------------------------------------

function appIcon() {
  const cluster = (dx, angle) =>
    [0, 1, 2].flatMap((col) =>
      [0, 1].map((row) => `<rect x="${dx + col * 58}" y="${196 + row * 58 + (col === 1 ? -12 : 0)}" width="50" height="50" rx="10" fill="${row === 1 && col === (angle > 0 ? 2 : 0) ? "#fcac7e" : "#f4f4f6"}" transform="rotate(${angle} 256 256)"/>`),
    );
  return `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
<defs><linearGradient id="bg" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#2d2748"/><stop offset="1" stop-color="#14102a"/></linearGradient></defs>
<rect x="16" y="16" width="480" height="480" rx="108" fill="url(#bg)"/>
${cluster(70, -8).join("")}${cluster(270, 8).join("")}
<rect x="150" y="352" width="212" height="22" rx="11" fill="#fcac7e"/>
</svg>`;
}

// An ICO file holding PNG images (16, 32 and 48 pixels).
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, i) => {
    const entry = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, entry);
    header.writeUInt8(size >= 256 ? 0 : size, entry + 1);
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(data.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map((image) => image.data)]);
}

// ---- run -------------------------------------------------------------------------------------

const pictures = [];
for (const [slug, board] of Object.entries(BOARDS)) {
  pictures.push([`boards/${slug}.png`, () => png(boardPicture(board), 288)]);
  pictures.push([`reset/${slug}.png`, () => png(resetPicture(board, "light", 288), 288)]);
  pictures.push([`reset/${slug}-dark.png`, () => png(resetPicture(board, "dark", 288), 288)]);
}
pictures.push(["reset/wireless-corvane.png", () => png(resetPicture(BOARDS.corvane, "both", 235), 235)]);
pictures.push(["icon.png", () => png(appIcon(), 512)]);
pictures.push(["apple-touch-icon.png", () => png(appIcon(), 180)]);
pictures.push(["favicon.ico", () => ico([16, 32, 48].map((size) => ({ size, data: png(appIcon(), size) })))]);

for (const [relative, make] of pictures) {
  if (!fresh(join(publicDir, relative))) write(relative, make());
}

const fonts = ["fonts/inter-latin-var.woff2", "fonts/OFL.txt", "fonts/pellum.woff"];
if (!fonts.every((relative) => fresh(join(publicDir, relative)))) {
  execFileSync("/usr/bin/python3", [join(here, "fonts.py"), join(publicDir, "fonts")], { stdio: "inherit" });
}
