// The game's page in a Chromium tab, as the tests and the benchmark see it:
// served from a local static server (or opened from disk), its screen read
// from the terminal's text, everything the game writes recorded with the
// page's clock, and every error in the page's console and every request it
// makes noted.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, resolve, sep } from "node:path";
import { pathToFileURL } from "node:url";

import { waitFor } from "./chromium.mjs";

// The folder that holds the page: $POLEJUMP_WEB_DIR, or build-web/web.
export function webDir() {
  return resolve(process.env.POLEJUMP_WEB_DIR ?? "build-web/web");
}

export function fileUrl() {
  return pathToFileURL(join(webDir(), "index.html")).href;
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

// A static web server for the page's folder on 127.0.0.1, on a free port,
// as any web host would serve it. Every file is sent with cacheControl as
// its Cache-Control header (by default, none is kept).
export async function serve(root = webDir(), { cacheControl = "no-store" } = {}) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    const file = normalize(join(root, path.endsWith("/") ? path + "index.html" : path));
    if (!file.startsWith(root + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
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
  return { origin, url: `${origin}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Runs in the page before its own scripts: records every write the game
// sends to the terminal, and every key and pointer press, with the page's
// clock. The game's host is wrapped as the page hands it over (window.Module).
const recorder = `(() => {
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

// The screen as the terminal shows it: one string per line, without the
// spaces at its end.
const readScreen = `[...document.querySelectorAll(".xterm-rows > div")]
  .map((row) => row.textContent.replace(/\\u00a0/g, " ").replace(/ +$/, ""))`;

export class GamePage {
  // A new tab showing the page at url, with the device's screen (width,
  // height, mobile, touch) when given.
  static async open(browser, url, device = null) {
    const tab = await browser.newTab();
    const page = new GamePage(tab);
    await tab.send("Runtime.enable");
    await tab.send("Log.enable");
    await tab.send("Network.enable");
    tab.on("Runtime.consoleAPICalled", (event) => {
      if (event.type === "error" || event.type === "assert")
        page.errors.push(`console.${event.type}: ${event.args.map((a) => a.value ?? a.description).join(" ")}`);
    });
    tab.on("Runtime.exceptionThrown", (event) =>
      page.errors.push(`exception: ${event.exceptionDetails.exception?.description ?? event.exceptionDetails.text}`));
    tab.on("Log.entryAdded", (event) => {
      if (event.entry.level === "error") page.errors.push(`log: ${event.entry.text} ${event.entry.url ?? ""}`);
    });
    tab.on("Network.requestWillBeSent", (event) => page.requests.push(event.request.url));
    if (device) await page.emulate(device);
    await tab.send("Page.addScriptToEvaluateOnNewDocument", { source: recorder });
    await tab.navigate(url);
    return page;
  }

  constructor(tab) {
    this.tab = tab;
    this.errors = [];
    this.requests = [];
  }

  async emulate({ width, height, mobile = false, touch = false, scale = 1 }) {
    await this.tab.send("Emulation.setDeviceMetricsOverride", {
      width,
      height,
      deviceScaleFactor: scale,
      mobile,
    });
    await this.tab.send("Emulation.setTouchEmulationEnabled", { enabled: touch, maxTouchPoints: touch ? 5 : 1 });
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

  // A tap (or, without touch, a click) in the middle of the page.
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
