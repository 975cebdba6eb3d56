// Headless Chromium, driven through the DevTools protocol over a pipe
// (--remote-debugging-pipe), with the methods every engine's driver has
// (browser.mjs): the browser tests and the page's benchmark use it to load
// the page, press keys, tap, read the screen from the page's text, hide and
// show the page, take a phone's screen, slow the processor and measure.
//
// Why not a driver library: the page must see itself hidden when another
// tab comes to the front, and the tab's own visibility is what the game
// answers to. Driven this way, Chromium hides a tab exactly as it does for
// a player; a driver that keeps every page it controls "visible" would
// hide the very behaviour under test. The protocol needs no package at
// all: messages are JSON, each ended by a NUL byte, on file descriptors 3
// (to the browser) and 4 (from it).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { PendingCalls, findProgram } from "./browser.mjs";

// The browser to run: $POLEJUMP_CHROMIUM, or Debian's.
export const chromiumPath = () => findProgram(
  [process.env.POLEJUMP_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"],
  "Chromium was not found: install Debian's chromium (apt-get install chromium), or name it in POLEJUMP_CHROMIUM");

export class Browser {
  static async launch({ extraArgs = [] } = {}) {
    const profile = mkdtempSync(join(tmpdir(), "polejump-chromium-"));
    const args = [
      "--headless",
      "--remote-debugging-pipe",
      `--user-data-dir=${profile}`,
      // Running as root, as CI does, Chromium's sandbox cannot start.
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--mute-audio",
      ...extraArgs,
      "about:blank",
    ];
    const child = spawn(chromiumPath(), args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => {
      stderr = (stderr + chunk).slice(-4000);
    });
    const browser = new Browser(child, profile, () => stderr);
    await browser.send("Target.setDiscoverTargets", { discover: true });
    browser.version = `Chromium ${(await browser.send("Browser.getVersion")).product.split("/")[1]}`;
    return browser;
  }

  constructor(child, profile, stderr) {
    this.engine = "chromium";
    this.can = { initScripts: true, touch: true, mobile: true, cpuThrottle: true };
    this.hideHow = "behind another tab";
    this.child = child;
    this.profile = profile;
    this.stderr = stderr;
    this.calls = new PendingCalls("Chromium", stderr);
    this.listeners = new Set();
    let buffer = Buffer.alloc(0);
    child.stdio[4].on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
        buffer = buffer.subarray(end + 1);
        this.dispatch(message);
      }
    });
    child.on("exit", () => this.calls.browserExited());
  }

  get exited() {
    return this.calls.exited;
  }

  dispatch(message) {
    if (message.id !== undefined) this.calls.answer(message.id, message.error?.message, message.result);
    else for (const listener of this.listeners) listener(message);
  }

  send(method, params = {}, sessionId = undefined) {
    return this.calls.send(method, (id) => {
      const message = { id, method, params };
      if (sessionId) message.sessionId = sessionId;
      this.child.stdio[3].write(JSON.stringify(message) + "\0");
    });
  }

  // The browser's processes: the one started and all of its children.
  pids() {
    return [this.child.pid];
  }

  // A new tab in the browser's window, in front.
  async newTab(url = "about:blank") {
    const { targetId } = await this.send("Target.createTarget", { url, newWindow: false });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    return new Tab(this, targetId, sessionId);
  }

  async close() {
    if (!this.exited) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.send("Browser.close").catch(() => {});
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.profile, { recursive: true, force: true });
  }
}

export class Tab {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.events = [];
    this.handlers = new Map();
    browser.listeners.add((message) => {
      if (message.sessionId !== sessionId) return;
      const handlers = this.handlers.get(message.method);
      if (handlers) for (const handler of handlers) handler(message.params);
    });
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  on(method, handler) {
    if (!this.handlers.has(method)) this.handlers.set(method, []);
    this.handlers.get(method).push(handler);
  }

  async addInitScript(source) {
    await this.send("Page.addScriptToEvaluateOnNewDocument", { source });
  }

  // Errors in the page's console, uncaught exceptions, resources that fail
  // to load (the browser's own log), and every request the page makes.
  async watch({ error, request }) {
    await this.send("Runtime.enable");
    await this.send("Log.enable");
    await this.send("Network.enable");
    this.on("Runtime.consoleAPICalled", (event) => {
      if (event.type === "error" || event.type === "assert")
        error(`console.${event.type}: ${event.args.map((a) => a.value ?? a.description).join(" ")}`);
    });
    this.on("Runtime.exceptionThrown", (event) =>
      error(`exception: ${event.exceptionDetails.exception?.description ?? event.exceptionDetails.text}`));
    this.on("Log.entryAdded", (event) => {
      if (event.entry.level === "error") error(`log: ${event.entry.text} ${event.entry.url ?? ""}`);
    });
    this.on("Network.requestWillBeSent", (event) => request(event.request.url));
  }

  // Events come as they happen: nothing is left to collect.
  async collect() {}

  async setViewport({ width, height, mobile = false, touch = false, scale = 1 }) {
    await this.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: scale, mobile });
    await this.send("Emulation.setTouchEmulationEnabled", { enabled: touch, maxTouchPoints: touch ? 5 : 1 });
    return [width, height];
  }

  // Another tab in front hides this one, as it does a player's.
  async hide() {
    this.other = await this.browser.newTab();
  }

  async show() {
    await this.bringToFront();
    await this.other.close();
  }

  // Runs an expression in the page and gives its value (awaited when it is
  // a promise); an exception in the page is thrown here.
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate", {
      expression,
      returnByValue: true,
      awaitPromise: true,
    });
    if (exceptionDetails) {
      const description = exceptionDetails.exception?.description ?? exceptionDetails.text;
      throw new Error(`in the page: ${description}`);
    }
    return result.value;
  }

  // Loads url and waits for the page's load event.
  async navigate(url) {
    await this.send("Page.enable");
    const loaded = new Promise((resolve) => this.on("Page.loadEventFired", resolve));
    const { errorText } = await this.send("Page.navigate", { url });
    if (errorText) throw new Error(`loading ${url}: ${errorText}`);
    await loaded;
  }

  // Brings this tab to the front of its window: the others are hidden.
  bringToFront() {
    return this.browser.send("Target.activateTarget", { targetId: this.targetId });
  }

  close() {
    return this.browser.send("Target.closeTarget", { targetId: this.targetId });
  }

  // A key as a keyboard types it: key down (with its text, if any), key up.
  async press(key) {
    const keys = {
      " ": { code: "Space", keyCode: 32, text: " " },
      Enter: { code: "Enter", keyCode: 13, text: "\r" },
      ArrowUp: { code: "ArrowUp", keyCode: 38 },
      ArrowDown: { code: "ArrowDown", keyCode: 40 },
      Backspace: { code: "Backspace", keyCode: 8 },
    };
    const known = keys[key] ?? {
      code: `Key${key.toUpperCase()}`,
      keyCode: key.toUpperCase().charCodeAt(0),
      text: key,
    };
    const common = { key, code: known.code, windowsVirtualKeyCode: known.keyCode };
    await this.send("Input.dispatchKeyEvent", {
      type: known.text ? "keyDown" : "rawKeyDown",
      ...common,
      ...(known.text ? { text: known.text, unmodifiedText: known.text } : {}),
    });
    await this.send("Input.dispatchKeyEvent", { type: "keyUp", ...common });
  }

  // A finger on the screen at (x, y) and off again.
  async tap(x, y) {
    await this.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
    await this.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  }

  // A click of the main mouse button at (x, y).
  async click(x, y) {
    const common = { x, y, button: "left", clickCount: 1 };
    await this.send("Input.dispatchMouseEvent", { type: "mousePressed", ...common });
    await this.send("Input.dispatchMouseEvent", { type: "mouseReleased", ...common });
  }

  async screenshot(path) {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" });
    writeFileSync(path, Buffer.from(data, "base64"));
  }
}
