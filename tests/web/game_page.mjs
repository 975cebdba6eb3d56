// The game's page in a browser's tab, in any engine (browser.mjs), as the
// tests and the benchmark see it: served from a local static server (or
// opened from disk), its screen read from the terminal's text, everything
// the game writes recorded with the page's clock, and every error in the
// page's console and every request it makes noted.
import { createServer } from "node:http";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { pathToFileURL } from "node:url";

import { waitFor } from "./browser.mjs";

// The folder that holds the page: $POLEJUMP_WEB_DIR, or build-web/web.
export function webDir() {
  return resolve(process.env.POLEJUMP_WEB_DIR ?? "build-web/web");
}

// The page on disk, as a file:// URL. With testScript, a copy of the page's
// folder whose index.html names it first; remove() deletes the copy.
export function diskPage({ testScript = null } = {}) {
  if (!testScript) return { url: pathToFileURL(join(webDir(), "index.html")).href, remove() {} };
  const copy = mkdtempSync(join(tmpdir(), "polejump-page-"));
  cpSync(webDir(), copy, { recursive: true });
  writeFileSync(join(copy, "index.html"), withTestScript(readFileSync(join(copy, "index.html"), "utf8")));
  writeFileSync(join(copy, testScriptName), testScript);
  return { url: pathToFileURL(join(copy, "index.html")).href, remove: () => rmSync(copy, { recursive: true, force: true }) };
}

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".txt": "text/plain; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".webmanifest": "application/manifest+json",
};

// The script that an engine which cannot run one before the page's own
// (browser.can.initScripts false) finds in the page instead: a file beside
// index.html, named first in its head.
export const testScriptName = "polejump-test-script.js";
export const withTestScript = (html) =>
  html.replace(/<head>/i, `<head>\n<script src="${testScriptName}"></script>`);

// A static web server for the page's folder on 127.0.0.1, on a free port,
// as any web host would serve it. With testScript, index.html names it
// first in its head (see testScriptFor). Every file is sent with
// cacheControl as its Cache-Control header (by default, none is kept).
export async function serve(root = webDir(), { testScript = null, cacheControl = "no-store" } = {}) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    const file = normalize(join(root, path.endsWith("/") ? path + "index.html" : path));
    if (testScript && file === join(root, testScriptName)) {
      response.writeHead(200, { "Content-Type": types[".js"], "Cache-Control": "no-store" }).end(testScript);
      return;
    }
    if (!file.startsWith(root + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      let body = await readFile(file);
      if (testScript && file === join(root, "index.html")) body = withTestScript(body.toString("utf8"));
      response.writeHead(200, {
        "Content-Type": types[extname(file)] ?? "application/octet-stream",
        "Cache-Control": cacheControl,
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/`,
    // Closes the connections a browser keeps open too: the server is gone.
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// Runs in the page before its own scripts: records every write the game
// sends to the terminal, and every key and pointer press, with the page's
// clock. The game's host is wrapped as the page hands it over (window.Module).
export const recorder = `(() => {
  const record = { writes: [], keys: [] };
  window.__polejumpRecord = record;
  let module;
  Object.defineProperty(window, "Module", {
    configurable: true,
    get() { return module; },
    set(value) {
      module = value;
      const host = value && value.polejumpHost;
      if (host && !host.__recorded) {
        const write = host.write;
        host.write = (bytes) => {
          record.writes.push({ t: performance.now(), text: String.fromCharCode.apply(null, bytes) });
          return write(bytes);
        };
        host.__recorded = true;
      }
    },
  });
  window.addEventListener("keydown", (event) => {
    record.keys.push({ t: performance.now(), key: event.key });
  }, true);
  window.addEventListener("pointerdown", () => record.keys.push({ t: performance.now(), key: "tap" }), true);
})();`;

// For an engine whose driver reports no errors of the page (WebKit's), the
// page notes them itself, from before its own scripts: console.error and
// console.assert, uncaught exceptions and rejections, a script or style
// that fails to load, and a refused security policy.
const errorNotes = `(() => {
  const errors = [];
  window.__polejumpErrors = errors;
  const error = console.error;
  console.error = (...args) => {
    errors.push("console.error: " + args.join(" "));
    return error.apply(console, args);
  };
  const assert = console.assert;
  console.assert = (condition, ...args) => {
    if (!condition) errors.push("console.assert: " + args.join(" "));
    return assert.call(console, condition, ...args);
  };
  window.addEventListener("error", (event) => {
    if (event.target === window) errors.push("exception: " + event.message);
    else errors.push("log: failed to load " + (event.target.src || event.target.href));
  }, true);
  window.addEventListener("unhandledrejection", (event) => errors.push("exception: unhandled " + event.reason));
  document.addEventListener("securitypolicyviolation", (event) =>
    errors.push("log: refused by " + event.violatedDirective + ": " + event.blockedURI));
})();`;

// The script for serve() and diskPage() to put in the page, for an engine
// that cannot run one before the page's own; null for one that can. extra
// runs after the recorder (as GamePage.open's initScript does).
export const testScriptFor = (browser, extra = "") =>
  (browser.can.initScripts ? null : `${errorNotes}\n${recorder}\n${extra}`);

// The screen as the terminal shows it: one string per line, without the
// spaces at its end.
const readScreen = `[...document.querySelectorAll(".xterm-rows > div")]
  .map((row) => row.textContent.replace(/\\u00a0/g, " ").replace(/ +$/, ""))`;

export class GamePage {
  // A new tab showing the page at url, with the device's screen (width,
  // height, mobile, touch) when given.
  // initScript runs after the recorder, before the page's scripts. (An
  // engine that cannot run a script before the page's own needs url from
  // serve() or diskPage() with testScriptFor(browser, initScript).)
  static async open(browser, url, device = null, { initScript = "" } = {}) {
    const tab = await browser.newTab();
    const page = new GamePage(browser, tab);
    await tab.watch({ error: (text) => page.errors.push(text), request: (url) => page.requests.push(url) });
    if (device) await page.emulate(device);
    if (browser.can.initScripts) await tab.addInitScript(`${recorder}\n${initScript}`);
    await tab.navigate(url);
    return page;
  }

  constructor(browser, tab) {
    this.browser = browser;
    this.tab = tab;
    this.errors = [];
    this.requests = [];
  }

  // The window's size and density; a phone's screen (mobile, touch) only
  // where the engine can take one (browser.can.mobile). Gives the size the
  // viewport took.
  emulate(device) {
    return this.tab.setViewport(device);
  }

  // Brings errors and requests that the driver reads from the page up to
  // date, in this.errors and this.requests.
  collect() {
    return this.tab.collect();
  }

  // Hidden as a player hides it (browser.hideHow), and shown again.
  hide() {
    return this.tab.hide();
  }

  show() {
    return this.tab.show();
  }

  screen() {
    return this.tab.evaluate(readScreen);
  }

  // Polls the screen until check(screen) holds; gives that screen.
  async waitScreen(check, what, deadlineMs = 20000) {
    let last = [];
    return waitFor(async () => {
      last = await this.screen();
      return check(last) ? last : null;
    }, () => `${what}; the screen was:\n${last.join("\n")}`, deadlineMs);
  }

  // What the game has written, in order: { t, text } with the page's clock.
  writes() {
    return this.tab.evaluate("window.__polejumpRecord.writes");
  }

  // Keys and taps the page has seen: { t, key }.
  keys() {
    return this.tab.evaluate("window.__polejumpRecord.keys");
  }

  // The screen that output draws on a fresh terminal of the page's size,
  // in a terminal emulator of the page's own kind (xterm.js), which is
  // never shown: the game writes only changes, so a screen it drew
  // between two polls is found by replaying what it wrote up to then.
  replay(output) {
    return this.tab.evaluate(`new Promise((resolve) => {
      const terminal = new Terminal({ cols: 60, rows: 21, convertEol: true, scrollback: 0 });
      terminal.write(${JSON.stringify(output)}, () => {
        const buffer = terminal.buffer.active;
        const lines = [];
        for (let row = 0; row < terminal.rows; ++row)
          lines.push(buffer.getLine(buffer.viewportY + row).translateToString(true));
        terminal.dispose();
        resolve(lines);
      });
    })`);
  }

  now() {
    return this.tab.evaluate("performance.now()");
  }

  hidden() {
    return this.tab.evaluate("document.hidden");
  }

  press(key) {
    return this.tab.press(key);
  }

  // A tap (or, without touch, a click) in the middle of the page. (Where
  // the engine has no touch, a tap reaches the page as a click.)
  async tap({ touch = true } = {}) {
    const [x, y] = await this.tab.evaluate("[innerWidth / 2, innerHeight / 2]");
    if (touch) await this.tab.tap(x, y);
    else await this.tab.click(x, y);
  }

  // Requests that went anywhere but to origin: none is allowed.
  foreignRequests(origin) {
    return this.requests.filter((url) => !url.startsWith(origin + "/") && !url.startsWith("data:"));
  }

  close() {
    return this.tab.close();
  }
}

// ------------------------------------------------------------ what the screens show

export const isTitle = (s) => s.length > 7 && s[5] === "Press any key to start.";

export const isPlay = (s) => s.length === 21 && s[19] === "#".repeat(60) && s[20].startsWith("Speed: ");

export const isGameOver = (s) => s.length > 9 && s[0] === "You are dead." && s[9] === "Press any key to try again.";

export const isResumeNotice = (s) => s.length === 21 && s[19] === "#".repeat(60) && s[20] === "Press any key to go on.";

const hasLetter = (line) => /[A-Za-z]/.test(line);

// The figure's cells are "@" in columns 1 to 5; standing, its lowest row
// is line 19, just above the ground.
export const figureOnGround = (s) => s[18].slice(1, 6).includes("@");

export const figureInTheAir = (s) =>
  !figureOnGround(s) && s.slice(0, 18).some((line) => line.slice(1, 6).includes("@"));

export const showsShout = (s) => s.slice(0, 19).some(hasLetter);

// "Speed: 30.025000 km/h Score: 0" as { speedText, speed, score }.
export function parseStatus(line) {
  const match = /^Speed: (\d+\.\d{6}) km\/h Score: (-?\d+) ?$/.exec(line);
  if (!match) return null;
  return { speedText: match[1], speed: Number(match[1]), score: Number(match[2]) };
}

// The whole output as one string, and where each write begins in it.
export function joinWrites(writes) {
  let text = "";
  const starts = [];
  for (const write of writes) {
    starts.push(text.length);
    text += write.text;
  }
  return {
    text,
    // The page's time of the write that holds the character at index.
    timeAt(index) {
      let i = starts.length - 1;
      while (i > 0 && starts[i] > index) --i;
      return writes[i].t;
    },
  };
}
