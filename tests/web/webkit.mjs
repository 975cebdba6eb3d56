// WebKit, the engine of Safari and of every browser on an iPhone, as
// WebKitGTK's MiniBrowser (Debian's libwebkit2gtk-4.1-0) driven by
// WebKitWebDriver (webkit2gtk-driver), which speaks W3C WebDriver over
// HTTP. MiniBrowser has no headless mode: it draws on an X server of its
// own, Xvfb, started here on a free display.
//
// What W3C WebDriver lacks, and what is done instead:
// - no script before the page's own: the test server puts it in the page
//   it serves (can.initScripts is false; see serve() in game_page.mjs);
// - no console events: that script notes the page's errors (console.error,
//   uncaught exceptions and rejections, a script or style that fails to
//   load, a refused policy) in window.__polejumpErrors, read here;
// - no network events: the page's own Resource Timing entries name every
//   URL it fetched;
// - no tab hidden behind another: a window WebKitWebDriver opens is born
//   hidden and stays so, whatever is in front, so every page is opened in
//   the first window, and the page is hidden by minimising that window
//   (which a player does too), and shown by restoring it;
// - no touch: a finger's actions reach the page as the mouse's.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";

import { asJson, findProgram, keyActions, pointerActions, waitFor } from "./browser.mjs";

const miniBrowser = () => findProgram(
  [process.env.POLEJUMP_MINIBROWSER, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
    "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser", "/usr/libexec/webkit2gtk-4.1/MiniBrowser"],
  "WebKitGTK's MiniBrowser was not found: install Debian's libwebkit2gtk-4.1-0, or name it in POLEJUMP_MINIBROWSER");
const webDriver = () => findProgram(["/usr/bin/WebKitWebDriver"],
  "WebKitWebDriver was not found: install Debian's webkit2gtk-driver");

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb on the first free display; gives the process and its display.
async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "2560x1600x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr = (stderr + chunk).slice(-2000)));
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    child.once("error", (error) => reject(new Error(`Xvfb could not start (install Debian's xvfb): ${error.message}`)));
    child.once("exit", () => reject(new Error(`Xvfb exited: ${stderr}`)));
  });
  return { child, display };
}

export class Browser {
  static async launch() {
    const xvfb = await startXvfb();
    const port = await freePort();
    const driver = spawn(webDriver(), [`--port=${port}`], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, DISPLAY: xvfb.display },
    });
    const browser = new Browser(xvfb, driver, `http://127.0.0.1:${port}`);
    try {
      await waitFor(async () => {
        if (browser.exited) throw new Error(`WebKitWebDriver exited: ${browser.stderr}`);
        return fetch(`${browser.url}/status`).then((r) => r.ok, () => false);
      }, "WebKitWebDriver to listen", 20000);
      const { sessionId, capabilities } = await browser.request("POST", "/session", {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": {
              binary: miniBrowser(),
              args: ["--automation"],
            },
          },
        },
      });
      browser.session = `/session/${sessionId}`;
      browser.version = `WebKitGTK ${capabilities.browserVersion}`;
      // With a time limit on scripts, WebKitWebDriver sets a timer of the
      // page's own for every script it runs, which would count as the
      // page's (the tests count the timers a resting page asks for): the
      // tests have deadlines of their own instead.
      await browser.request("POST", `${browser.session}/timeouts`, { script: null });
      const handle = await browser.request("GET", `${browser.session}/window`);
      const first = new Tab(browser, handle);
      first.primary = true;
      browser.tabs.push(first);
      return browser;
    } catch (error) {
      await browser.close();
      throw error;
    }
  }

  constructor(xvfb, driver, url) {
    this.engine = "webkit";
    this.can = { initScripts: false, touch: false, mobile: false, cpuThrottle: false };
    this.hideHow = "minimised";
    this.xvfb = xvfb;
    this.driver = driver;
    this.url = url;
    this.session = null;
    this.tabs = [];
    this.current = null;
    this.exited = false;
    this.stderr = "";
    driver.stdout.resume();
    driver.stderr.on("data", (chunk) => (this.stderr = (this.stderr + chunk).slice(-4000)));
    driver.on("exit", () => (this.exited = true));
  }

  // One WebDriver command; its value, or its error thrown.
  async request(method, path, body = undefined) {
    const response = await fetch(this.url + path, {
      // Scripts have no time limit of the driver's (below): a command that
      // never ends fails here instead.
      signal: AbortSignal.timeout(120000),
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await response.json();
    if (!response.ok) throw new Error(`WebKitWebDriver ${method} ${path}: ${value.error}: ${value.message}`);
    return value;
  }

  // WebDriver sends commands to one window at a time: the tab's, made the
  // current one first if it is not.
  async command(tab, method, path, body) {
    if (this.current !== tab.handle) {
      await this.request("POST", `${this.session}/window`, { handle: tab.handle });
      this.current = tab.handle;
    }
    return this.request(method, `${this.session}${path}`, body);
  }

  pids() {
    return [this.driver.pid, this.xvfb.child.pid];
  }

  // The first window, when no page is in it; otherwise a new window, which
  // stays hidden.
  async newTab(url = "about:blank") {
    let tab = this.tabs.find((t) => t.primary && !t.inUse);
    if (!tab) {
      const { handle } = await this.request("POST", `${this.session}/window/new`, { type: "tab" });
      tab = new Tab(this, handle);
      this.tabs.push(tab);
    }
    tab.inUse = true;
    if (url !== "about:blank") await tab.navigate(url);
    return tab;
  }

  async close() {
    if (this.session && !this.exited) await this.request("DELETE", this.session).catch(() => {});
    for (const child of [this.driver, this.xvfb.child]) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
  }
}

class Tab {
  constructor(browser, handle) {
    this.browser = browser;
    this.handle = handle;
    this.primary = false;
    this.inUse = false;
    this.handlers = {};
    this.seen = new Set();
    this.errorsSeen = 0;
  }

  command(method, path, body) {
    return this.browser.command(this, method, path, body);
  }

  async evaluate(expression) {
    const result = await this.command("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        ${asJson(expression)}.then((json) => done({ json }), (error) => done({ error: String(error && error.stack || error) }));`,
      args: [],
    });
    if (result.error) throw new Error(`in the page: ${result.error}`);
    return result.json === undefined || result.json === null ? undefined : JSON.parse(result.json);
  }

  async navigate(url) {
    this.errorsSeen = 0;
    await this.command("POST", "/url", { url });
  }

  addInitScript() {
    throw new Error("WebKitWebDriver cannot run a script before the page's own");
  }

  // Errors and requests are read from the page when asked for (collect()).
  watch(handlers) {
    this.handlers = handlers;
  }

  // Hands the page's errors and requests since the last call to watch()'s
  // handlers.
  async collect() {
    const { errors, urls } = await this.evaluate(`({
      errors: window.__polejumpErrors || [],
      urls: [location.href, ...performance.getEntriesByType("resource").map((e) => e.name)],
    })`);
    for (const text of errors.slice(this.errorsSeen)) this.handlers.error?.(text);
    this.errorsSeen = errors.length;
    for (const url of urls) {
      if (this.seen.has(url)) continue;
      this.seen.add(url);
      this.handlers.request?.(url);
    }
  }

  // The window sized so that its viewport is width x height, or as near as
  // MiniBrowser's window goes (its toolbar keeps it some 450 pixels wide
  // at least); gives the viewport's size. A phone's screen (its density,
  // touch) cannot be had: can.mobile is false.
  async setViewport({ width, height }) {
    let [outerWidth, outerHeight] = [width, height];
    let size = null;
    for (let attempt = 0; attempt < 3; ++attempt) {
      await this.command("POST", "/window/rect", { width: outerWidth, height: outerHeight });
      size = await this.evaluate("[innerWidth, innerHeight]");
      if (size[0] === width && size[1] === height) break;
      outerWidth += width - size[0];
      outerHeight += height - size[1];
    }
    return size;
  }

  async press(key) {
    await this.command("POST", "/actions", { actions: keyActions(key) });
  }

  // A finger's actions: WebKitWebDriver gives them to the page as the
  // mouse's (can.touch is false).
  async tap(x, y) {
    await this.command("POST", "/actions", { actions: pointerActions(x, y, "touch") });
  }

  async click(x, y) {
    await this.command("POST", "/actions", { actions: pointerActions(x, y, "mouse") });
  }

  async bringToFront() {
    await this.command("POST", "/window", { handle: this.handle });
  }

  // Minimised, the page is hidden; restored to its size, shown again.
  async hide() {
    this.rect = await this.command("GET", "/window/rect");
    await this.command("POST", "/window/minimize", {});
  }

  async show() {
    const { width, height } = this.rect;
    await this.command("POST", "/window/rect", { width, height });
  }

  async screenshot(path) {
    writeFileSync(path, Buffer.from(await this.command("GET", "/screenshot"), "base64"));
  }

  // The first window is kept, blank, for the next page.
  async close() {
    this.inUse = false;
    this.handlers = {};
    this.seen.clear();
    if (this.primary) {
      await this.navigate("about:blank");
      return;
    }
    await this.command("DELETE", "/window");
    this.browser.current = null;
    this.browser.tabs = this.browser.tabs.filter((t) => t !== this);
  }
}
