// The harness's look-ups and actions hold on a page that replaces its nodes, as the interface's pages
// do whenever an answer arrives: WebKitWebDriver then answers some of them "stale element".
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { By, error, until } from 'selenium-webdriver';

import { startProgram } from '../lib/harness.mjs';

const TIMEOUT = 15000;
// Enough nodes that a look-up often meets one replaced while its handles are made, few enough that
// it is found before the page-load bound on a busy machine: with 200, a look-up there met a
// replaced node on every try for 15 s.
const ITEMS = 40;
const LOOK_UPS = 500;

// A list over the page whose `__render` replaces every item; each item counts the clicks it takes.
const LIST = `
  const list = document.createElement('ul');
  list.id = 'stress';
  list.style.cssText = 'position: fixed; inset: 0 auto auto 0; z-index: 100000; margin: 0; background: white; font-size: 4px; line-height: 4px';
  document.body.append(list);
  window.__clicks = 0;
  window.__render = () => list.replaceChildren(...Array.from({ length: ${ITEMS} }, (_, i) => {
    const item = document.createElement('li');
    item.className = 'stress';
    item.textContent = 'item ' + i;
    item.onclick = () => { window.__clicks += 1; };
    return item;
  }));
  window.__render();
`;

let program;

before(async () => {
  program = await startProgram();
  await program.driver.wait(until.elementLocated(By.css('.topbar')), TIMEOUT);
  await program.driver.executeScript(LIST);
});

after(async () => {
  await program?.stop();
});

test('every look-up finds its nodes on a page that replaces them on every tick', async () => {
  const { driver } = program;
  const executor = driver.getExecutor();
  const askedBefore = executor.askedAgain;
  await driver.executeScript('window.__ticking = setInterval(window.__render, 0);');
  let seventh;
  try {
    for (let i = 0; i < LOOK_UPS; i += 1) {
      assert.equal((await driver.findElements(By.css('li.stress'))).length, ITEMS, `look-up ${i}`);
    }
    seventh = await driver.wait(until.elementLocated(By.xpath("//li[normalize-space()='item 7']")), TIMEOUT);
  } finally {
    await driver.executeScript('clearInterval(window.__ticking);');
  }
  // A look-up and then an action on what it found can never be sure to meet the same node while
  // every tick replaces it; once the redrawing has stopped, the action is done on the node now there.
  assert.equal(await seventh.getText(), 'item 7');
  console.log(`${LOOK_UPS + 2} look-ups and reads were asked again ${executor.askedAgain - askedBefore} times`);
});

test('an action on an element whose node was replaced is done once, on the node found now', async () => {
  const { driver } = program;
  const executor = driver.getExecutor();
  const askedBefore = executor.askedAgain;
  await driver.executeScript('window.__render(); window.__clicks = 0;');
  const seventh = (await driver.findElements(By.css('li.stress')))[7];

  await driver.executeScript('window.__render();');
  assert.equal(await seventh.getText(), 'item 7');
  await driver.executeScript('window.__render();');
  await seventh.click();
  assert.equal(await driver.executeScript('return window.__clicks;'), 1);
  await driver.executeScript('window.__render();');
  assert.equal(await seventh.getAttribute('class'), 'stress');
  assert.equal(executor.askedAgain - askedBefore, 3, 'each action met a replaced node once');

  // A node whose look-up no longer reaches it is gone: the answer stays "stale element".
  await driver.executeScript("document.getElementById('stress').replaceChildren();");
  await assert.rejects(seventh.getText(), error.StaleElementReferenceError);
  await driver.executeScript("document.getElementById('stress').remove();");
});
