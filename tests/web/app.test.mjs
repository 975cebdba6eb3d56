// The page as an app: its Content-Security-Policy holds while it plays from
// a server and from disk, the browser finds it installable, a page opened
// once reloads to its title with the server gone, and a new release put on
// the server reaches the player whole, with no page ever mixing two
// releases, even when the host lets browsers cache every file for ten
// minutes. In the engine named by POLEJUMP_BROWSER (browser.mjs).
//
// Every page here names a test script of its own in its head (the way
// game_page.mjs gives one to an engine that cannot run a script before the
// page's): it notes each violation of the page's policy that the browser
// reports. In the releases made here, that script is one of the release's
// files, as the service worker checks every file of the page.
//
// Run with: POLEJUMP_WEB_DIR=<build>/web POLEJUMP_BROWSER=<engine> \
//   node --experimental-websocket --test tests/web/app.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { figure } from "../../console/web/icon.mjs";
import { launch, waitFor } from "./browser.mjs";
import {
  GamePage,
  diskPage,
  figureOnGround,
  isPlay,
  isTitle,
  serve,
  testScriptFor,
  testScriptName,
  webDir,
  withTestScript,
} from "./game_page.mjs";

const source = join(dirname(fileURLToPath(import.meta.url)), "../../console/web");

let browser;
let testScript;
const cleanups = [];

before(async () => {
  browser = await launch();
  console.log(`# ${browser.version}`);
  testScript = `${testScriptFor(browser) ?? ""}\n${violationRecorder}`;
});

after(async () => {
  await browser?.close();
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// Notes every violation of the page's policy that the browser reports to it.
const violationRecorder = `(() => {
  window.__polejumpViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__polejumpViolations.push(
      event.effectiveDirective + " " + (event.blockedURI || "(inline)") + " " + (event.sample || ""));
  });
})();`;

const violations = (page) => page.tab.evaluate("window.__polejumpViolations");

async function errors(page) {
  await page.collect();
  return page.errors;
}

async function startRun(page) {
  await page.waitScreen(isTitle, "the title");
  await page.press("s");
  return page.waitScreen((s) => isPlay(s) && figureOnGround(s), "the first screen of play");
}

// A folder of our own, deleted after the tests.
function scratchDir() {
  const dir = mkdtempSync(join(tmpdir(), "polejump-app-"));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function serveFrom(root, options) {
  const server = await serve(root, options);
  cleanups.push(() => server.close());
  return server;
}

function fromDisk() {
  const disk = diskPage({ testScript });
  cleanups.push(() => disk.remove());
  return disk.url;
}

// ------------------------------------------------------------ the policy

describe("the Content-Security-Policy", () => {
  for (const where of ["from a server", "from disk"]) {
    test(`the page plays under it ${where} with no violation, and the policy is in force`, async () => {
      const url = where === "from disk" ? fromDisk() : (await serveFrom(webDir(), { testScript })).url;
      // Another origin, with a script that would run if it were let in.
      const elsewhere = scratchDir();
      writeFileSync(join(elsewhere, "probe.js"), "window.__foreignRan = true;\n");
      const other = await serveFrom(elsewhere);
      const page = await GamePage.open(browser, url);
      try {
        await startRun(page);
        await page.press(" ");
        await page.waitScreen((s) => isPlay(s) && !figureOnGround(s), "a jump");
        assert.deepEqual(await violations(page), [], "violations while playing");
        assert.deepEqual(await errors(page), [], "errors in the page's console");

        // What the policy forbids is refused, and reported: an inline
        // script, a string run as code, a style attribute, a fetch of a
        // data: URI (what the game's loader used to do), a script from
        // another origin.
        await page.tab.evaluate(`new Promise((resolve) => {
          const inline = document.createElement("script");
          inline.textContent = "window.__inlineRan = true";
          document.body.appendChild(inline);
          try { setTimeout("window.__stringRan = true", 0); } catch {}
          document.body.setAttribute("style", "outline: 1px solid red");
          fetch("data:application/octet-stream;base64,AGFzbQ==").catch(() => {});
          const foreign = document.createElement("script");
          foreign.src = "${other.url}probe.js";
          document.body.appendChild(foreign);
          setTimeout(resolve, 100);
        })`);
        const refused = await waitFor(async () => {
          const found = await violations(page);
          return found.length >= 5 ? found : null;
        }, async () => `five violations reported; they were ${JSON.stringify(await violations(page))}`, 10000);
        // By family: engines name the inline and the foreign script's
        // directive script-src or script-src-elem.
        const families = refused.map((v) => v.split(" ")[0].replace(/-(elem|attr)$/, "")).sort();
        assert.deepEqual(families, ["connect-src", "script-src", "script-src", "script-src", "style-src"],
          JSON.stringify(refused));
        assert.deepEqual(
          await page.tab.evaluate(`[window.__inlineRan, window.__stringRan, window.__foreignRan]
            .map((ran) => ran === undefined)`),
          [true, true, true], "the inline script, the string or the other origin's script ran");
      } finally {
        await page.close();
      }
    });
  }
});

// ------------------------------------------------------------ installing

// The page's manifest, as the page names it, and each of its icons as the
// browser draws it: its size in pixels.
const manifestAndIcons = `(async () => {
  const link = document.querySelector('link[rel="manifest"]');
  if (!link) return null;
  const manifest = await (await fetch(link.href)).json();
  const sizes = [];
  for (const icon of manifest.icons) {
    const image = new Image();
    image.src = new URL(icon.src, link.href).href;
    await image.decode();
    sizes.push(icon.src + " " + image.naturalWidth + "x" + image.naturalHeight);
  }
  return { manifest, sizes, themeColor: document.querySelector('meta[name="theme-color"]').content };
})()`;

describe("installing", () => {
  test("a manifest for a landscape, full-screen, black app whose icons load, and the game's figure for an icon; Chromium finds it installable", async () => {
    const server = await serveFrom(webDir(), { testScript });
    const page = await GamePage.open(browser, server.url);
    try {
      await page.waitScreen(isTitle, "the title");
      const { manifest, sizes, themeColor } = await page.tab.evaluate(manifestAndIcons);
      assert.equal(manifest.orientation, "landscape");
      assert.ok(["fullscreen", "standalone"].includes(manifest.display), manifest.display);
      assert.equal(manifest.theme_color, "#000000");
      assert.equal(manifest.background_color, "#000000");
      assert.equal(themeColor, "#000000");
      assert.equal(new URL(manifest.start_url, server.url).href, server.url);
      assert.ok(sizes.includes("icon-192.png 192x192") && sizes.includes("icon-512.png 512x512"), sizes.join());
      if (browser.engine === "chromium") {
        let found;
        await waitFor(async () => {
          ({ installabilityErrors: found } = await page.tab.send("Page.getInstallabilityErrors"));
          return found.length === 0;
        }, () => `no installability errors; they were ${JSON.stringify(found)}`);
      }

      // The icon's figure is the one the game draws: columns 1 to 5 of the
      // five lines above the ground, as it stands.
      await page.press("s");
      const screen = await page.waitScreen((s) => isPlay(s) && figureOnGround(s), "the figure standing");
      const drawn = screen.slice(14, 19).map((line) => line.padEnd(6).slice(1, 6).replace(/[^@]/g, " "));
      assert.deepEqual(drawn, figure);
      assert.deepEqual(await violations(page), []);
      assert.deepEqual(await errors(page), []);
    } finally {
      await page.close();
    }
  });

  test("from disk there is no manifest and no service worker, and no error about either", async () => {
    const page = await GamePage.open(browser, fromDisk());
    try {
      await startRun(page);
      assert.deepEqual(await page.tab.evaluate(`[
        document.querySelector('link[rel="manifest"]') === null,
        navigator.serviceWorker ? navigator.serviceWorker.controller === null : true,
      ]`), [true, true]);
      assert.deepEqual(await errors(page), []);
      assert.deepEqual(page.requests.filter((r) => /webmanifest|service-worker/.test(r)), []);
    } finally {
      await page.close();
    }
  });
});

// ------------------------------------------------------------ offline, and releases

// The release that the active service worker keeps, once it is active and
// has nothing installing or waiting behind it. A page it controls asks it
// for index.html, which names the release in its scripts' addresses; a
// page that it does not control yet (the first visit's) finds the one
// release it keeps. Until then, what there is, in parentheses (never a
// release's id), for the message of a test that waits in vain.
const activeRelease = `(async () => {
  const registration = await navigator.serviceWorker.getRegistration();
  const kept = (await caches.keys()).filter((name) => name.startsWith("polejump-"));
  const state = (worker) => worker ? worker.state : "none";
  const unsettled = () => "(registration: " + (registration ? "installing " + state(registration.installing) +
    ", waiting " + state(registration.waiting) + ", active " + state(registration.active) : "none") +
    "; controlled: " + Boolean(navigator.serviceWorker.controller) + "; caches: " + kept.join(" ") + ")";
  if (!registration || !registration.active || registration.installing || registration.waiting) return unsettled();
  if (registration.active.state !== "activated") return unsettled();
  if (!navigator.serviceWorker.controller) return kept.length === 1 ? kept[0].slice("polejump-".length) : unsettled();
  const index = await (await fetch("index.html")).text();
  return /[?]r=([0-9a-f]+)/.exec(index)?.[1] ?? unsettled();
})()`;

// The release that the worker in charge of this page serves, whatever may
// be installing behind it.
const servedRelease = `fetch("index.html").then((r) => r.text()).then((index) => /[?]r=([0-9a-f]+)/.exec(index)?.[1] ?? null)`;

// The release each part of the page came from: index.html, page.js and the
// game (polejump.js), as marked by makeRelease.
const partsShown = `[
  document.querySelector('meta[name="test-release"]')?.content ?? "none",
  String(window.__testRelease?.page ?? "none"),
  String(window.__testRelease?.game ?? "none"),
]`;

// The page of this build as release `mark` in dir: each of index.html,
// page.js and polejump.js says which release it is, and index.html and the
// service worker are made again by the build's own release step, as a new
// build would make them.
function makeRelease(dir, mark) {
  rmSync(dir, { recursive: true, force: true });
  cpSync(webDir(), dir, { recursive: true });
  const append = (file, text) => writeFileSync(join(dir, file), readFileSync(join(dir, file), "utf8") + text);
  append("page.js", `\nwindow.__testRelease = Object.assign(window.__testRelease || {}, { page: ${mark} });\n`);
  append("polejump.js", `\nwindow.__testRelease = Object.assign(window.__testRelease || {}, { game: ${mark} });\n`);
  writeFileSync(join(dir, testScriptName), testScript);
  const index = join(scratchDir(), "index.html");
  writeFileSync(index, withTestScript(readFileSync(join(source, "index.html"), "utf8"))
    .replace("<title>", `<meta name="test-release" content="${mark}">\n<title>`));
  const files = readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(dir, join(entry.parentPath ?? entry.path, entry.name)))
    .filter((path) => path !== "index.html" && path !== "service-worker.js");
  execFileSync(process.execPath, [join(source, "build.mjs"), "release", dir, index,
    join(source, "service-worker.js"), ...files]);
  return /"id": "([0-9a-f]+)"/.exec(readFileSync(join(dir, "service-worker.js"), "utf8"))[1];
}

// Puts release `mark` on the server: its files written over the last
// release's, in the folder the server serves.
function deploy(live, mark) {
  const built = join(scratchDir(), `release-${mark}`);
  const id = makeRelease(built, mark);
  cpSync(built, live, { recursive: true, force: true });
  return id;
}

// How the next install of a new worker ends: "redundant" when it fails,
// "installed" or later when it succeeds. The one under way, if any, or
// else one that the page asks for. Its state is polled as well as
// listened for: WebKit was once seen to miss an end. Bounded, within the
// 30 s that a WebDriver may give a script.
const installOutcome = `(async () => {
  const registration = await navigator.serviceWorker.getRegistration();
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  let worker = registration.installing;
  if (!worker) {
    const found = new Promise((resolve) =>
      registration.addEventListener("updatefound", () => resolve(registration.installing), { once: true }));
    registration.update().catch(() => {});
    worker = await Promise.race([found, pause(10000).then(() => null)]);
    if (!worker) return "no install in 10 s";
  }
  const deadline = performance.now() + 15000;
  while (worker.state === "installing" && performance.now() < deadline) await pause(50);
  return worker.state;
})()`;

async function waitActive(page, id, what) {
  let last;
  await waitFor(async () => {
    last = await page.tab.evaluate(activeRelease);
    return last === id;
  }, () => `${what}: the service worker of release ${id} active; it was ${last}`, 30000);
}

// Whether the service worker has nothing under way: "" once the check for
// a new release that the page made as it loaded is done, and any install
// it began has ended, well or not; else what it waits on. WebKit (2.50)
// leaves a worker installing for the rest of the browser's session, and
// every later register(), update() and unregister() of its origin
// unanswered, when the page is navigated away in the few milliseconds in
// which the worker starts (a reload 5 to 40 ms after the load event did so
// about one time in six, by the driver or by the page's own script). A
// test's navigation comes at once, not after a player's moment, so load()
// waits for this once each page is up, before the next navigation.
const quiet = `(async () => {
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const deadline = performance.now() + 20000;
  let registration;
  while (!(registration = await navigator.serviceWorker.getRegistration()) && performance.now() < deadline)
    await pause(50);
  if (!registration) return "a registration";
  const checked = await Promise.race([registration.update().then(() => true, () => true),
    pause(deadline - performance.now()).then(() => false)]);
  if (!checked) return "an answer to update()";
  while (registration.installing && performance.now() < deadline) await pause(50);
  return registration.installing ? "the end of the install under way" : "";
})()`;

// Loads the page at url, and gives the release of each of its parts once
// the service worker is quiet.
async function load(page, url) {
  await page.tab.navigate(url);
  await page.waitScreen(isTitle, `the title at ${url}`);
  const shown = await page.tab.evaluate(partsShown);
  assert.equal(await page.tab.evaluate(quiet), "", "the service worker quiet within 20 s");
  return shown;
}

describe("offline, and new releases", () => {
  test("opened once, the page reloads to its title with the server gone, and plays", async () => {
    const live = scratchDir();
    const id = deploy(live, 1);
    const server = await serveFrom(live);
    const page = await GamePage.open(browser, server.url);
    try {
      await page.waitScreen(isTitle, "the title");
      await waitActive(page, id, "the first visit");
      await server.close();
      // The server is gone: nothing answers on its port.
      await assert.rejects(fetch(server.url));
      assert.deepEqual(await load(page, server.url), ["1", "1", "1"]);
      await page.press("s");
      await page.waitScreen(isPlay, "play, offline");
      assert.deepEqual(await violations(page), []);
      assert.deepEqual(await errors(page), []);
    } finally {
      await page.close();
    }
  });

  {
    // Hosts that let browsers keep each file ten minutes are common. (With
    // no-cache, nothing here changes: the worker asks past the cache.)
    const cacheControl = "max-age=600";
    test(`a new release reaches the player on the next load or the one after, whole (Cache-Control: ${cacheControl})`, async () => {
      const live = scratchDir();
      const first = deploy(live, 1);
      const server = await serveFrom(live, { cacheControl });
      const page = await GamePage.open(browser, server.url);
      try {
        await page.waitScreen(isTitle, "the title");
        assert.deepEqual(await page.tab.evaluate(partsShown), ["1", "1", "1"]);
        await waitActive(page, first, "the first visit");
        assert.deepEqual(await load(page, server.url), ["1", "1", "1"], "a visit from the service worker");

        const second = deploy(live, 2);
        // The load that finds the new release may still be the old one,
        // but whole.
        const next = await load(page, server.url);
        assert.ok(["1", "2"].includes(next[0]) && next.every((part) => part === next[0]),
          `a page of one release: ${next}`);
        await waitActive(page, second, "after the second release");
        assert.deepEqual(await load(page, server.url), ["2", "2", "2"], "the load after");
        assert.deepEqual(await load(page, server.url), ["2", "2", "2"], "and the one after that");

        // A third release: the worker keeps its own and the one before it
        // (for a page of that release still loading), no older one.
        const third = deploy(live, 3);
        await load(page, server.url);
        await waitActive(page, third, "after the third release");
        assert.deepEqual(await load(page, server.url), ["3", "3", "3"]);
        const kept = await page.tab.evaluate("caches.keys()");
        assert.deepEqual(kept.filter((name) => name.startsWith("polejump-")).sort(),
          [`polejump-${second}`, `polejump-${third}`].sort());
        assert.deepEqual(await violations(page), []);
        assert.deepEqual(await errors(page), []);
      } finally {
        await page.close();
      }
    });
  }

  test("a release whose files are not all of it is never kept: the worker is dropped and the last release plays on", async () => {
    const live = scratchDir();
    const first = deploy(live, 1);
    const server = await serveFrom(live);
    const page = await GamePage.open(browser, server.url);
    try {
      await page.waitScreen(isTitle, "the title");
      await waitActive(page, first, "the first visit");
      // Release 2 put up halfway: its service worker and index.html, but
      // release 1's game.
      const built = join(scratchDir(), "release-2");
      const second = makeRelease(built, 2);
      for (const file of ["service-worker.js", "index.html", "page.js"]) cpSync(join(built, file), join(live, file));
      await load(page, server.url);
      // The browser tries the new worker, which fails to install...
      assert.equal(await page.tab.evaluate(installOutcome), "redundant");
      assert.equal(await page.tab.evaluate(servedRelease), first, "release 1 is still the one served");
      // The browser may try again at once (Firefox does), and fail again;
      // between tries, nothing of release 2 is kept.
      await waitFor(() => page.tab.evaluate(`navigator.serviceWorker.getRegistration()
        .then(async (r) => !r.installing && !(await caches.has("polejump-${second}")))`),
      "no install under way, and no cache of release 2");
      assert.deepEqual(await load(page, server.url), ["1", "1", "1"]);
      assert.equal(await page.tab.evaluate(servedRelease), first);
      // ... until the upload is finished.
      cpSync(built, live, { recursive: true, force: true });
      await load(page, server.url);
      await waitActive(page, second, "the finished upload");
      assert.deepEqual(await load(page, server.url), ["2", "2", "2"]);
    } finally {
      await page.close();
    }
  });
});
