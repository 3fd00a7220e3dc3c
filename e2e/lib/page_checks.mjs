// Checks that look at what the page draws: its stylesheets hold rules and the shell wears the
// theme's font and colours.
import assert from 'node:assert/strict';

// Runs in the page: every linked sheet with its rule count, and the shell's computed look beside
// the theme's own variables.
const REPORT = `
  const sheets = [...document.styleSheets].filter((s) => s.href).map((s) => {
    let rules = -1;
    try { rules = s.cssRules.length; } catch (e) { rules = -1; }
    return { href: s.href, rules };
  });
  const root = getComputedStyle(document.documentElement);
  const resolve = (value) => {
    const probe = document.createElement('span');
    probe.style.color = value;
    document.body.append(probe);
    const rgb = getComputedStyle(probe).color;
    probe.remove();
    return rgb;
  };
  const body = getComputedStyle(document.body);
  const bar = document.querySelector('.topbar');
  return {
    theme: document.documentElement.getAttribute('data-theme'),
    links: document.querySelectorAll('link[rel="stylesheet"]').length,
    sheets,
    font: body.fontFamily,
    themeFont: root.getPropertyValue('--font-text').trim(),
    background: body.backgroundColor,
    themeBackground: resolve(root.getPropertyValue('--bg').trim()),
    text: body.color,
    themeText: resolve(root.getPropertyValue('--text').trim()),
    bar: bar ? getComputedStyle(bar).backgroundColor : null,
    themeSurface: resolve(root.getPropertyValue('--surface').trim()),
  };
`;

/** What the page's styles come to, as `assertStyled` reads it. */
export function styleReport(driver) {
  return driver.executeScript(REPORT);
}

/** Every linked stylesheet holds rules and the shell wears the theme's font and colours. */
export async function assertStyled(driver, where) {
  const report = await styleReport(driver);
  const context = `${where}: ${JSON.stringify(report)}`;
  assert.ok(report.links > 0 && report.sheets.length === report.links, `every linked sheet is loaded (${context})`);
  for (const sheet of report.sheets) assert.ok(sheet.rules > 0, `${sheet.href} holds rules (${context})`);
  assert.match(report.font, /^"?Inter"?,/, `the shell's font is Inter (${context})`);
  assert.equal(report.font.replaceAll('"', ''), report.themeFont.replaceAll('"', ''), context);
  assert.notEqual(report.themeBackground, 'rgba(0, 0, 0, 0)', `the theme gives a background (${context})`);
  assert.equal(report.background, report.themeBackground, context);
  assert.equal(report.text, report.themeText, context);
  assert.equal(report.bar, report.themeSurface, context);
  return report;
}
