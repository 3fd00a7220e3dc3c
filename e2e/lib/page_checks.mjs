// Checks that look at what the page draws: its styles (the start page's own, inline, and the sheets
// pages link) hold rules and the shell wears the theme's font and colours.
import assert from 'node:assert/strict';

// Runs in the page: every linked sheet with its rule count, and the shell's computed look beside
// the theme's own variables.
const REPORT = `
  const sheets = [...document.styleSheets].map((s) => {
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
    inline: document.querySelectorAll('style').length,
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

/**
 * The start page's styles and every linked sheet have loaded and hold rules, the sheet of the page
 * shown (`pageSheet`, such as 'layout') among them, and the shell wears the theme's font and colours.
 */
export async function assertStyled(driver, where, pageSheet) {
  const report = await styleReport(driver);
  const context = `${where}: ${JSON.stringify(report)}`;
  const linked = report.sheets.filter((sheet) => sheet.href !== null);
  assert.ok(report.inline > 0, `the start page carries its own styles (${context})`);
  assert.equal(report.sheets.length - linked.length, report.inline, `every style element is applied (${context})`);
  assert.equal(linked.length, report.links, `every linked sheet is loaded (${context})`);
  for (const sheet of report.sheets) assert.ok(sheet.rules > 0, `${sheet.href ?? 'the start page\'s styles'} holds rules (${context})`);
  if (pageSheet !== undefined) {
    const named = linked.some((sheet) => new URL(sheet.href).pathname.startsWith(`/${pageSheet}-`));
    assert.ok(named, `the ${pageSheet} sheet applies (${context})`);
  }
  assert.match(report.font, /^"?Inter"?,/, `the shell's font is Inter (${context})`);
  assert.equal(report.font.replaceAll('"', ''), report.themeFont.replaceAll('"', ''), context);
  assert.notEqual(report.themeBackground, 'rgba(0, 0, 0, 0)', `the theme gives a background (${context})`);
  assert.equal(report.background, report.themeBackground, context);
  assert.equal(report.text, report.themeText, context);
  assert.equal(report.bar, report.themeSurface, context);
  return report;
}
