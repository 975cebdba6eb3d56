// Firefox (Debian's firefox-esr), headless, driven through WebDriver BiDi,
// which Firefox speaks itself on a WebSocket (--remote-debugging-port):
// no geckodriver. The WebSocket is Node's own (Node 22 on; Node 20 with
// --experimental-websocket).
//
// What differs from Chromium: a viewport can be any size and density, but
// not a phone's (no mobile layout, no touch points), so can.mobile is false.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { PendingCalls, asJson, findProgram, keyActions, pointerActions } from "./browser.mjs";

const firefoxPath = () => findProgram(
  [process.env.POLEJUMP_FIREFOX, "/usr/bin/firefox-esr", "/usr/bin/firefox"],
  "Firefox was not found: install Debian's firefox-esr, or name it in POLEJUMP_FIREFOX");

// A profile that asks nothing, updates nothing and fetches nothing of its
// own while the tests run (Firefox's remote agent sets the rest).
const prefs = {
  "app.update.disabledForTesting": true,
  "browser.shell.checkDefaultBrowser": false,
  "browser.startup.homepage_override.mstone": "ignore",
  "browser.aboutwelcome.enabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "datareporting.healthreport.uploadEnabled": false,
  "toolkit.telemetry.reportingpolicy.firstRun": false,
  "browser.safebrowsing.malware.enabled": false,
  "browser.safebrowsing.phishing.enabled": false,
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "extensions.update.enabled": false,
};

export class Browser {
  static async launch() {
    if (typeof WebSocket !== "function")
      throw new Error("this Node.js has no WebSocket: run Node 22 or later, or Node 20 with --experimental-websocket");
    const profile = mkdtempSync(join(tmpdir(), "polejump-firefox-"));
    writeFileSync(join(profile, "user.js"),
      Object.entries(prefs).map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`).join(""));
    const child = spawn(firefoxPath(),
      ["--headless", "--remote-debugging-port=0", "--no-remote", "--profile", profile, "about:blank"],
      { stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    const address = await new Promise((resolve, reject) => {
      child.stderr.on("data", (chunk) => {
        stderr = (stderr + chunk).slice(-4000);
        const match = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(stderr);
        if (match) resolve(match[1]);
      });
      child.once("error", reject);
      child.once("exit", () => reject(new Error(`Firefox exited: ${stderr}`)));
    });
    const socket = new WebSocket(`${address}/session`);
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error(`no WebDriver BiDi at ${address}`));
    });
    const browser = new Browser(child, profile, socket, () => stderr);
    const { capabilities } = await browser.send("session.new", { capabilities: {} });
    browser.version = `Firefox ${capabilities.browserVersion}`;
    await browser.send("session.subscribe", {
      events: ["log.entryAdded", "network.beforeRequestSent", "network.responseCompleted", "network.fetchError"],
    });
    return browser;
  }

  constructor(child, profile, socket, stderr) {
    this.engine = "firefox";
    this.can = { initScripts: true, touch: true, mobile: false, cpuThrottle: false };
    this.hideHow = "behind another tab";
    this.child = child;
    this.profile = profile;
    this.socket = socket;
    this.stderr = stderr;
    this.calls = new PendingCalls("Firefox", stderr);
    this.listeners = new Set();
    socket.onmessage = (event) => this.dispatch(JSON.parse(event.data));
    child.on("exit", () => this.calls.browserExited());
  }

  get exited() {
    return this.calls.exited;
  }

  dispatch(message) {
    if (message.id === undefined) for (const listener of this.listeners) listener(message);
    else if (message.type === "error") this.calls.answer(message.id, `${message.error}: ${message.message}`);
    else this.calls.answer(message.id, undefined, message.result);
  }

  send(method, params = {}) {
    return this.calls.send(method, (id) => this.socket.send(JSON.stringify({ id, method, params })));
  }

  pids() {
    return [this.child.pid];
  }

  async newTab(url = "about:blank") {
    const { context } = await this.send("browsingContext.create", { type: "tab", background: false });
    const tab = new Tab(this, context);
    if (url !== "about:blank") await tab.navigate(url);
    return tab;
  }

  async close() {
    if (!this.exited) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.send("browser.close").catch(() => {});
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    }
    this.socket.close();
    rmSync(this.profile, { recursive: true, force: true });
  }
}

class Tab {
  constructor(browser, context) {
    this.browser = browser;
    this.context = context;
    this.listener = null;
  }

  send(method, params = {}) {
    return this.browser.send(method, { context: this.context, ...params });
  }

  async evaluate(expression) {
    const reply = await this.browser.send("script.evaluate", {
      expression: asJson(expression),
      target: { context: this.context },
      awaitPromise: true,
      resultOwnership: "none",
    });
    if (reply.type === "exception") throw new Error(`in the page: ${reply.exceptionDetails.text}`);
    return reply.result.type === "string" ? JSON.parse(reply.result.value) : undefined;
  }

  async navigate(url) {
    await this.send("browsingContext.navigate", { url, wait: "complete" });
  }

  async addInitScript(source) {
    await this.browser.send("script.addPreloadScript", {
      functionDeclaration: `() => {\n${source}\n}`,
      contexts: [this.context],
    });
  }

  // The page's console errors and uncaught exceptions (log.entryAdded), a
  // response that is an error or a request that fails, and every request.
  watch({ error, request }) {
    this.listener = ({ method, params }) => {
      const context = params.source?.context ?? params.context;
      if (context !== this.context) return;
      if (method === "log.entryAdded" && params.level === "error")
        error(`${params.type === "javascript" ? "exception" : `console.${params.method}`}: ${params.text}`);
      else if (method === "network.beforeRequestSent") request(params.request.url);
      else if (method === "network.responseCompleted" && params.response.status >= 400)
        error(`log: ${params.response.status} ${params.response.url}`);
      else if (method === "network.fetchError") error(`log: ${params.errorText} ${params.request.url}`);
    };
    this.browser.listeners.add(this.listener);
  }

  async collect() {}

  async setViewport({ width, height, scale = 1 }) {
    await this.send("browsingContext.setViewport", { viewport: { width, height }, devicePixelRatio: scale });
    return [width, height];
  }

  async press(key) {
    await this.send("input.performActions", { actions: keyActions(key) });
  }

  async tap(x, y) {
    await this.send("input.performActions", { actions: pointerActions(x, y, "touch") });
  }

  async click(x, y) {
    await this.send("input.performActions", { actions: pointerActions(x, y, "mouse") });
  }

  async bringToFront() {
    await this.send("browsingContext.activate");
  }

  async hide() {
    this.other = await this.browser.newTab();
  }

  async show() {
    await this.bringToFront();
    await this.other.close();
  }

  async screenshot(path) {
    const { data } = await this.send("browsingContext.captureScreenshot");
    writeFileSync(path, Buffer.from(data, "base64"));
  }

  async close() {
    this.browser.listeners.delete(this.listener);
    await this.send("browsingContext.close");
  }
}
