// Release notes come from the network: Markdown is rendered without raw HTML (an author's tags show
// as text) and the result is sanitised before it touches the page.
import DOMPurify from "dompurify";
import { Marked } from "marked";

const renderer = new Marked({ gfm: true, breaks: false, async: false });
renderer.use({
  renderer: {
    // Raw HTML, inline or as a block, is written out as the text it is.
    html({ text }) {
      return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
    },
  },
});

/** The notes as safe HTML: no script, no event handler, no element outside DOMPurify's allow-list. */
export function render_notes(markdown: string): string {
  const html = renderer.parse(markdown) as string;
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ["style", "form", "input"] });
}
