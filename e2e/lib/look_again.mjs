// WebKitWebDriver answers "stale element" when the page removes a node between matching it and
// making its handle, or between a look-up and an action on what it found. The interface draws
// lists and hints again whenever an answer arrives, so any look-up can meet that. The executor
// here asks again wherever that is safe, so no test needs a guard of its own.
import { AsyncLocalStorage } from 'node:async_hooks';
import { setTimeout as delay } from 'node:timers/promises';

import { WebElement, error } from 'selenium-webdriver';
import { Command, Name } from 'selenium-webdriver/lib/command.js';
import { Executor } from 'selenium-webdriver/http/index.js';

// An unreadable answer is asked again after a pause; a stale one at once, as the page has already
// drawn the node that replaced it.
const PAUSE_MS = 20;

const LOOK_UPS = new Set([Name.FIND_ELEMENT, Name.FIND_ELEMENTS, Name.FIND_CHILD_ELEMENT, Name.FIND_CHILD_ELEMENTS]);
const CHILD_LOOK_UPS = new Set([Name.FIND_CHILD_ELEMENT, Name.FIND_CHILD_ELEMENTS]);

// Actions on one element that are safe to repeat on the element found again. Reads change nothing.
// WebKitWebDriver resolves the element of a click, a clear or typed keys (its layout, its focus)
// before it sends any event, so a stale answer to one of them means nothing reached the page.
const ELEMENT_ACTIONS = new Set([
  Name.GET_ELEMENT_TEXT,
  Name.GET_ELEMENT_TAG_NAME,
  Name.GET_ELEMENT_ATTRIBUTE,
  Name.GET_DOM_ATTRIBUTE,
  Name.GET_ELEMENT_PROPERTY,
  Name.GET_ELEMENT_VALUE_OF_CSS_PROPERTY,
  Name.GET_ELEMENT_RECT,
  Name.GET_COMPUTED_ROLE,
  Name.GET_COMPUTED_LABEL,
  Name.IS_ELEMENT_DISPLAYED,
  Name.IS_ELEMENT_ENABLED,
  Name.IS_ELEMENT_SELECTED,
  Name.TAKE_ELEMENT_SCREENSHOT,
  Name.CLICK_ELEMENT,
  Name.CLEAR_ELEMENT,
  Name.SEND_KEYS_TO_ELEMENT,
]);

// Reads that WebKitWebDriver runs as a script in the page. Its answer "unknown error" to one of them
// (seen as "Could not parse script result" while the page redrew the element) is asked again as is.
const SCRIPTED_READS = new Set([Name.GET_ELEMENT_ATTRIBUTE, Name.IS_ELEMENT_DISPLAYED]);

const isStale = (failure) => failure instanceof error.StaleElementReferenceError;
// "unknown error" decodes to the base class itself.
const isUnknown = (failure) => failure?.constructor === error.WebDriverError;

/**
 * An executor that asks a look-up again when it is answered "stale element", and repeats an action
 * on an element found earlier on the element its look-up finds now. It asks again until the wait
 * the caller is in runs out (see `boundByWaitsOf`), or `boundMs` outside any wait.
 */
export class LookAgainExecutor extends Executor {
  #boundMs;
  #waits = new AsyncLocalStorage();
  // How each element handed out was found: { using, value, parent, index }, parent being the
  // element a child look-up started from.
  #found = new Map();
  // The newest handle of an element that was found again after its node was replaced.
  #newest = new Map();

  /** How many times look-ups and actions were asked again so far. */
  askedAgain = 0;

  /** `boundMs`: how long a look-up outside any wait may ask again, as long as a page may take to load. */
  constructor(client, boundMs) {
    super(client);
    this.#boundMs = boundMs;
  }

  /** Makes every wait of `driver` bound the asking again of the look-ups inside it. */
  boundByWaitsOf(driver) {
    const wait = driver.wait.bind(driver);
    driver.wait = (condition, timeout, ...rest) =>
      this.#waits.run(Date.now() + (timeout > 0 ? timeout : this.#boundMs), () => wait(condition, timeout, ...rest));
  }

  async execute(command) {
    const name = command.getName();
    if (LOOK_UPS.has(name)) return this.#lookUp(command);
    if (ELEMENT_ACTIONS.has(name)) return this.#onElement(command);
    return super.execute(this.#newest.size === 0 ? command : this.#newestIn(command));
  }

  #deadline() {
    return this.#waits.getStore() ?? Date.now() + this.#boundMs;
  }

  // One line per look-up or action, when it ends, however often it was asked again: a page that
  // redraws for a while would otherwise bury the test's own output.
  static #told(what, tries) {
    const answers = Object.entries(tries).filter(([, times]) => times > 0);
    if (answers.length === 0) return;
    const counted = answers.map(([answer, times]) => `${times} ${times === 1 ? 'time' : 'times'} after ${answer}`);
    console.log(`asked again ${counted.join(' and ')}: ${what}`);
  }

  async #lookUp(command) {
    const name = command.getName();
    const using = command.getParameter('using');
    const value = command.getParameter('value');
    const parent = CHILD_LOOK_UPS.has(name) ? WebElement.extractId(command.getParameter('id')) : null;
    const deadline = this.#deadline();
    const tries = { 'a stale answer': 0 };
    try {
      for (;;) {
        try {
          const answer = await super.execute(this.#newestIn(command));
          const found = Array.isArray(answer) ? answer : [answer];
          found.forEach((element, index) => {
            if (WebElement.isId(element)) this.#found.set(WebElement.extractId(element), { using, value, parent, index });
          });
          return answer;
        } catch (failure) {
          if (!isStale(failure) || Date.now() >= deadline) throw failure;
          this.askedAgain += 1;
          tries['a stale answer'] += 1;
          // The node a child look-up starts from may be the one replaced.
          if (parent !== null && (await this.#findAgain(parent, command, deadline)) === null) throw failure;
        }
      }
    } finally {
      LookAgainExecutor.#told(`${name} ${using} ${JSON.stringify(value)}`, tries);
    }
  }

  async #onElement(command) {
    const name = command.getName();
    const element = WebElement.extractId(command.getParameter('id'));
    const deadline = this.#deadline();
    const found = this.#found.get(element);
    const what = found === undefined ? `the element ${element}` : `the element ${found.index} of ${found.using} ${JSON.stringify(found.value)}`;
    const tries = { 'a stale answer': 0, 'an unknown error': 0 };
    try {
      for (;;) {
        try {
          return await super.execute(this.#newestIn(command));
        } catch (failure) {
          if (Date.now() >= deadline) throw failure;
          if (SCRIPTED_READS.has(name) && isUnknown(failure)) {
            this.askedAgain += 1;
            tries['an unknown error'] += 1;
            await delay(PAUSE_MS);
            continue;
          }
          if (!isStale(failure) || found === undefined) throw failure;
          this.askedAgain += 1;
          tries['a stale answer'] += 1;
          // Gone for good when its look-up no longer reaches that far: the caller hears "stale".
          if ((await this.#findAgain(element, command, deadline)) === null) throw failure;
        }
      }
    } finally {
      LookAgainExecutor.#told(`${name} on ${what}`, tries);
    }
  }

  /**
   * Finds the element `element` stood for again, in the session of `failed`; its new handle, or
   * null when its look-up no longer reaches it.
   */
  async #findAgain(element, failed, deadline) {
    const { using, value, parent, index } = this.#found.get(element) ?? {};
    if (using === undefined) return null;
    const lookUp = parent === null
      ? new Command(Name.FIND_ELEMENTS)
      : new Command(Name.FIND_CHILD_ELEMENTS).setParameter('id', WebElement.buildId(parent));
    lookUp.setParameter('sessionId', failed.getParameter('sessionId')).setParameter('using', using).setParameter('value', value);
    const answer = await this.#waits.run(deadline, () => this.#lookUp(lookUp));
    const now = Array.isArray(answer) ? answer[index] : undefined;
    if (!WebElement.isId(now)) return null;
    const handle = WebElement.extractId(now);
    this.#newest.set(element, handle);
    return handle;
  }

  // A copy of the command (sending one takes its path's parameters out, so each attempt sends a
  // copy) whose element handles, the node a child look-up starts from among them, are the newest
  // of each element found again.
  #newestIn(command) {
    const renew = (value) => {
      if (Array.isArray(value)) return value.map(renew);
      if (WebElement.isId(value)) {
        const handle = WebElement.extractId(value);
        return this.#newest.has(handle) ? WebElement.buildId(this.#newest.get(handle)) : value;
      }
      if (value !== null && typeof value === 'object') {
        return Object.fromEntries(Object.entries(value).map(([key, inner]) => [key, renew(inner)]));
      }
      return value;
    };
    return new Command(command.getName()).setParameters(renew(command.getParameters()));
  }
}
