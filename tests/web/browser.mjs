// One way to drive the three browser engines a player has: Chromium (the
// DevTools protocol, chromium.mjs), Firefox (WebDriver BiDi, firefox.mjs)
// and WebKit (W3C WebDriver, webkit.mjs). Each engine's module gives a
// browser with the same methods:
//
//   Browser.launch()                  the engine, started in a fresh profile
//   browser.engine, browser.version   "chromium", "Chromium 156.0.8078.149"
//   browser.can                       what this engine's driver can do (below)
//   browser.hideHow                   how a tab is hidden, in words
//   browser.pids()                    its processes' ids, for the benchmark
//   browser.newTab(url)               a tab, in front of the others
//   browser.close()
//
// and tabs with the same methods:
//
//   tab.navigate(url)                 loads url, waits for its load event
//   tab.evaluate(expression)          its value, as JSON carries it; a promise is awaited
//                                     (an expression: statements are not taken)
//   tab.addInitScript(source)         runs source before the page's own scripts, on every load
//   tab.watch({ error, request })     calls error(text) for each error the page
//                                     logs, request(url) for each request it makes
//   tab.collect()                     hands over what the page noted itself (WebKit)
//   tab.setViewport({ width, height, scale, mobile, touch })
//                                     gives the viewport's [width, height]: in
//                                     WebKit, as near as its window can be
//   tab.press(key)                    a key pressed and released: a letter, " ",
//                                     "Enter", "ArrowUp", "ArrowDown", "Backspace"
//   tab.tap(x, y), tab.click(x, y)    a finger, or the main mouse button, at (x, y)
//   tab.hide(), tab.show()            the page hidden as a player hides it, and shown
//   tab.bringToFront(), tab.screenshot(path), tab.close()
//
// browser.can says what differs:
//   initScripts   tab.addInitScript works (otherwise the test server puts
//                 the script in the page it serves: see serve())
//   touch         tab.tap is a finger's; otherwise it reaches the page as a click
//   mobile        tab.setViewport can take a phone's screen (mobile layout, touch points)
//   cpuThrottle   the page's processor can be slowed (Chromium only)
import { existsSync } from "node:fs";

export const engines = ["chromium", "firefox", "webkit"];

// The engine the tests drive: $POLEJUMP_BROWSER, or Chromium.
export function engineName() {
  const engine = process.env.POLEJUMP_BROWSER ?? "chromium";
  if (!engines.includes(engine)) throw new Error(`POLEJUMP_BROWSER is ${engine}: not one of ${engines.join(", ")}`);
  return engine;
}

export async function launch(engine = engineName(), options = {}) {
  const module = await import(`./${engine}.mjs`);
  return module.Browser.launch(options);
}

// The calls sent to a browser's protocol that await their answers, matched
// by id: Chromium's DevTools protocol and Firefox's WebDriver BiDi number
// their calls and answers alike. When the browser exits, every call still
// waiting fails with what it said last.
export class PendingCalls {
  constructor(browserName, stderr) {
    this.browserName = browserName;
    this.stderr = stderr;
    this.nextId = 1;
    this.waiting = new Map();
    this.exited = false;
  }

  // Sends a call through write(id), which puts the id in the message, and
  // resolves with its answer.
  send(method, write) {
    if (this.exited) return Promise.reject(new Error(`${this.browserName} has exited: ${this.stderr()}`));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      write(id);
    });
  }

  // Settles the call answered: with the error's text when there is one.
  answer(id, error, result) {
    const call = this.waiting.get(id);
    if (!call) return;
    this.waiting.delete(id);
    if (error) call.reject(new Error(`${call.method}: ${error}`));
    else call.resolve(result);
  }

  browserExited() {
    this.exited = true;
    for (const { reject, method } of this.waiting.values())
      reject(new Error(`${this.browserName} exited during ${method}: ${this.stderr()}`));
    this.waiting.clear();
  }
}

// The first of paths (those that are set) that exists, or an error that
// says how to get one.
export function findProgram(paths, advice) {
  for (const path of paths) if (path && existsSync(path)) return path;
  throw new Error(advice);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls check() until it returns a value that is not false, null or
// undefined, and returns that; throws with what() once the deadline has
// passed. Slow machines get the whole deadline; fast ones go on at once.
export async function waitFor(check, what, deadlineMs = 20000) {
  const end = Date.now() + deadlineMs;
  let last;
  for (;;) {
    last = await check();
    if (last !== false && last !== null && last !== undefined) return last;
    if (Date.now() > end) {
      const detail = typeof what === "function" ? await what() : what;
      throw new Error(`timed out after ${deadlineMs} ms waiting for ${detail}`);
    }
    await sleep(15);
  }
}

// Keys as W3C WebDriver's actions name them (Firefox and WebKit).
const webdriverKeys = {
  Enter: "\uE007",
  Backspace: "\uE003",
  ArrowUp: "\uE013",
  ArrowDown: "\uE015",
};

export function keyActions(key) {
  const value = webdriverKeys[key] ?? key;
  return [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value }, { type: "keyUp", value }] }];
}

export function pointerActions(x, y, pointerType) {
  return [{
    type: "pointer",
    id: pointerType,
    parameters: { pointerType },
    actions: [
      { type: "pointerMove", x: Math.round(x), y: Math.round(y), duration: 0 },
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
    ],
  }];
}

// An expression wrapped so that its value, awaited, comes back as JSON text
// (undefined as no text at all).
export const asJson = (expression) =>
  `(async () => { const v = await (${expression}); return v === undefined ? undefined : JSON.stringify(v); })()`;
