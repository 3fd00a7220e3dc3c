// Pictures of one screen from the real window and from Chromium, compared block by block.
import { mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

/** Where the pictures of the last run are kept for a person to look at. */
export function picturesFolder() {
  const folder = process.env.TARNELL_PICTURES ?? path.join(os.tmpdir(), 'tarnell-pictures');
  mkdirSync(folder, { recursive: true });
  return folder;
}

// Both renderers get the same calm page: no transitions or animations half way, no caret, no
// focus ring left from a click.
export const STILL_PAGE = `
  if (!document.getElementById('picture-still')) {
    const style = document.createElement('style');
    style.id = 'picture-still';
    style.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; caret-color: transparent !important; }';
    document.head.append(style);
  }
  document.activeElement?.blur?.();
  // Every scroller at its top: the two renderers' line heights differ by fractions of a pixel,
  // which a list kept at its bottom adds up into whole rows.
  for (const element of document.querySelectorAll('*')) if (element.scrollTop) element.scrollTop = 0;
`;

/**
 * Compares two PNG pictures (base64) in a Chromium page. The pictures are cut into 8×8 blocks; a
 * block differs when the mean of a colour channel moves by more than `blockTolerance`. Font
 * rasterising moves a few pixels of each glyph and little of a block's mean; a sheet that does not
 * apply, or a picture drawn black, moves whole regions.
 */
export async function comparePictures(browser, desktop, chromium, { blockTolerance = 24 } = {}) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(
      async ([a, b, tolerance]) => {
        const load = async (base64) => createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
        const [first, second] = await Promise.all([load(a), load(b)]);
        const width = Math.min(first.width, second.width);
        const height = Math.min(first.height, second.height);
        const pixels = (image) => {
          const canvas = new OffscreenCanvas(width, height);
          const context = canvas.getContext('2d');
          context.drawImage(image, 0, 0);
          return context.getImageData(0, 0, width, height).data;
        };
        const pa = pixels(first);
        const pb = pixels(second);
        const canvas = new OffscreenCanvas(width, height);
        const context = canvas.getContext('2d');
        const out = context.createImageData(width, height);
        // The diff picture: the desktop's picture faded, differing blocks in red.
        for (let i = 0; i < pa.length; i += 4) {
          const grey = 255 - (255 - (pa[i] + pa[i + 1] + pa[i + 2]) / 3) * 0.25;
          out.data[i] = out.data[i + 1] = out.data[i + 2] = grey;
          out.data[i + 3] = 255;
        }
        const SIZE = 8;
        let blocks = 0;
        let differing = 0;
        for (let by = 0; by < height; by += SIZE) {
          for (let bx = 0; bx < width; bx += SIZE) {
            const sums = [0, 0, 0, 0, 0, 0];
            let count = 0;
            for (let y = by; y < Math.min(by + SIZE, height); ++y) {
              for (let x = bx; x < Math.min(bx + SIZE, width); ++x) {
                const i = (y * width + x) * 4;
                for (let c = 0; c < 3; ++c) {
                  sums[c] += pa[i + c];
                  sums[c + 3] += pb[i + c];
                }
                ++count;
              }
            }
            ++blocks;
            const moved = Math.max(...[0, 1, 2].map((c) => Math.abs(sums[c] - sums[c + 3]) / count));
            if (moved <= tolerance) continue;
            ++differing;
            for (let y = by; y < Math.min(by + SIZE, height); ++y) {
              for (let x = bx; x < Math.min(bx + SIZE, width); ++x) {
                const i = (y * width + x) * 4;
                out.data[i] = 230;
                out.data[i + 1] = out.data[i + 2] = 40;
              }
            }
          }
        }
        context.putImageData(out, 0, 0);
        const blob = await canvas.convertToBlob({ type: 'image/png' });
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let binary = '';
        for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return {
          sizes: [[first.width, first.height], [second.width, second.height]],
          blocks,
          differing,
          share: differing / blocks,
          diff: btoa(binary),
        };
      },
      [desktop, chromium, blockTolerance],
    );
  } finally {
    await page.close();
  }
}

/** Writes the three pictures of a screen; answers their paths. */
export function keepPictures(name, desktop, chromium, diff) {
  const folder = picturesFolder();
  const files = {
    desktop: path.join(folder, `${name}-desktop.png`),
    chromium: path.join(folder, `${name}-chromium.png`),
    diff: path.join(folder, `${name}-diff.png`),
  };
  writeFileSync(files.desktop, Buffer.from(desktop, 'base64'));
  writeFileSync(files.chromium, Buffer.from(chromium, 'base64'));
  writeFileSync(files.diff, Buffer.from(diff, 'base64'));
  return files;
}
