// The page as an app: its Content-Security-Policy holds while it plays from
// a server and from disk, Chromium finds it installable, a page opened once
// reloads to its title with the server gone, and a new release put on the
// server reaches the player whole, with no page ever mixing two releases,
// even when the host lets browsers cache every file for ten minutes.
//
// Run with: POLEJUMP_WEB_DIR=<build>/web node --test tests/web/app.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { figure } from "../../console/web/icon.mjs";
import { Browser, waitFor } from "./chromium.mjs";
import { GamePage, fileUrl, figureOnGround, isPlay, isTitle, serve, webDir } from "./game_page.mjs";

const source = join(dirname(fileURLToPath(import.meta.url)), "../../console/web");

let browser;
const cleanups = [];

before(async () => {
  browser = await Browser.launch();
});

after(async () => {
  await browser?.close();
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// Runs in the page before its own scripts: notes every violation of the
// page's policy that the browser reports to it.
const violationRecorder = `(() => {
  window.__polejumpViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__polejumpViolations.push(
      event.effectiveDirective + " " + (event.blockedURI || "(inline)") + " " + (event.sample || ""));
  });
})();`;

// A tab with the violation recorder, showing url.
async function openPage(url) {
  const page = await GamePage.open(browser, "about:blank");
  await page.tab.send("Page.addScriptToEvaluateOnNewDocument", { source: violationRecorder });
  await page.tab.navigate(url);
  return page;
}

const violations = (page) => page.tab.evaluate("window.__polejumpViolations");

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

// ------------------------------------------------------------ the policy

describe("the Content-Security-Policy", () => {
  for (const [where, url] of [["from a server", null], ["from disk", fileUrl()]]) {
    test(`the page plays under it ${where} with no violation, and the policy is in force`, async () => {
      const page = await openPage(url ?? (await serveFrom(webDir())).url);
      try {
        const screen = await startRun(page);
        await page.press(" ");
        await page.waitScreen((s) => isPlay(s) && !figureOnGround(s), "a jump");
        assert.ok(screen.length === 21);
        assert.deepEqual(await violations(page), [], "violations while playing");
        assert.deepEqual(page.errors, [], "errors in the page's console");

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
          foreign.src = "https://example.invalid/x.js";
          document.body.appendChild(foreign);
          setTimeout(resolve, 100);
        })`);
        const refused = await waitFor(async () => {
          const found = await violations(page);
          return found.length >= 5 ? found : null;
        }, async () => `five violations reported; they were ${JSON.stringify(await violations(page))}`, 10000);
        const directives = refused.map((v) => v.split(" ")[0]).sort();
        assert.deepEqual(directives, ["connect-src", "script-src", "script-src-elem", "script-src-elem",
          "style-src-attr"], JSON.stringify(refused));
        assert.deepEqual(
          await page.tab.evaluate("[window.__inlineRan === undefined, window.__stringRan === undefined]"),
          [true, true], "the inline script or the string ran");
      } finally {
        await page.close();
      }
    });
  }
});

// ------------------------------------------------------------ installing

describe("installing", () => {
  test("Chromium finds the page installable, with a landscape, full-screen, black manifest and the game's figure for an icon", async () => {
    const server = await serveFrom(webDir());
    const page = await openPage(server.url);
    try {
      await page.waitScreen(isTitle, "the title");
      let errors;
      await waitFor(async () => {
        ({ installabilityErrors: errors } = await page.tab.send("Page.getInstallabilityErrors"));
        return errors.length === 0;
      }, () => `no installability errors; they were ${JSON.stringify(errors)}`);
      const { url, errors: manifestErrors, data } = await page.tab.send("Page.getAppManifest");
      assert.equal(url, `${server.url}polejump.webmanifest`);
      assert.deepEqual(manifestErrors, []);
      const manifest = JSON.parse(data);
      assert.equal(manifest.orientation, "landscape");
      assert.ok(["fullscreen", "standalone"].includes(manifest.display), manifest.display);
      assert.equal(manifest.theme_color, "#000000");
      assert.equal(manifest.background_color, "#000000");
      assert.equal(await page.tab.evaluate(`document.querySelector('meta[name="theme-color"]').content`),
        "#000000");

      // The icon's figure is the one the game draws: columns 1 to 5 of the
      // five lines above the ground, as it stands.
      await page.press("s");
      const screen = await page.waitScreen((s) => isPlay(s) && figureOnGround(s), "the figure standing");
      const drawn = screen.slice(14, 19).map((line) => line.padEnd(6).slice(1, 6).replace(/[^@]/g, " "));
      assert.deepEqual(drawn, figure);
      assert.deepEqual(await violations(page), []);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test("from disk there is no manifest and no service worker, and no error about either", async () => {
    const page = await openPage(fileUrl());
    try {
      await startRun(page);
      assert.deepEqual(await page.tab.evaluate(`[
        document.querySelector('link[rel="manifest"]') === null,
        navigator.serviceWorker ? navigator.serviceWorker.controller === null : true,
      ]`), [true, true]);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.requests.filter((r) => /webmanifest|service-worker/.test(r)), []);
    } finally {
      await page.close();
    }
  });
});

// ------------------------------------------------------------ offline, and releases

// The release that the active service worker keeps, once it is active and
// has nothing installing or waiting behind it; null until then. A page it
// controls asks it for index.html, which names the release in its
// scripts' addresses; a page that it does not control yet (the first
// visit's) finds the one release it keeps.
const activeRelease = `(async () => {
  const registration = await navigator.serviceWorker.getRegistration();
  if (!registration || !registration.active || registration.installing || registration.waiting) return null;
  if (registration.active.state !== "activated") return null;
  if (!navigator.serviceWorker.controller) {
    const kept = (await caches.keys()).filter((name) => name.startsWith("polejump-"));
    return kept.length === 1 ? kept[0].slice("polejump-".length) : null;
  }
  const index = await (await fetch("index.html")).text();
  return /[?]r=([0-9a-f]+)/.exec(index)?.[1] ?? null;
})()`;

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
  const index = join(scratchDir(), "index.html");
  writeFileSync(index, readFileSync(join(source, "index.html"), "utf8")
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

async function waitActive(page, id, what) {
  let last;
  await waitFor(async () => {
    last = await page.tab.evaluate(activeRelease);
    return last === id;
  }, () => `${what}: the service worker of release ${id} active; it was ${last}`, 30000);
}

async function load(page, url) {
  await page.tab.navigate(url);
  await page.waitScreen(isTitle, `the title at ${url}`);
  return page.tab.evaluate(partsShown);
}

describe("offline, and new releases", () => {
  test("opened once, the page reloads to its title with the server gone, and plays", async () => {
    const live = scratchDir();
    const id = deploy(live, 1);
    const server = await serveFrom(live);
    const page = await openPage(server.url);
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
    } finally {
      await page.close();
    }
  });

  for (const cacheControl of ["no-cache", "max-age=600"]) {
    test(`a new release reaches the player on the next load or the one after, whole (Cache-Control: ${cacheControl})`, async () => {
      const live = scratchDir();
      const first = deploy(live, 1);
      const server = await serveFrom(live, { cacheControl });
      const page = await openPage(server.url);
      try {
        assert.deepEqual(await load(page, server.url), ["1", "1", "1"]);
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
        assert.deepEqual(page.errors, []);
      } finally {
        await page.close();
      }
    });
  }

  test("a release whose files are not all of it is never kept: the worker is dropped and the last release plays on", async () => {
    const live = scratchDir();
    const first = deploy(live, 1);
    const server = await serveFrom(live);
    const page = await openPage(server.url);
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
      await waitFor(async () => page.tab.evaluate(`navigator.serviceWorker.getRegistration()
        .then((r) => !r.installing && !r.waiting)`), "the new worker's install to end");
      assert.equal(await page.tab.evaluate(activeRelease), first, "release 1 is still the active one");
      assert.equal(await page.tab.evaluate(`caches.has("polejump-${second}")`), false);
      assert.deepEqual(await load(page, server.url), ["1", "1", "1"]);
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
