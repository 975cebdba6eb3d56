// The game's page in a browser: the real page, from a local static server
// and from disk, played with keys and taps, hidden and shown again, and on
// a phone's screen, in the engine named by POLEJUMP_BROWSER (chromium,
// firefox or webkit; browser.mjs). Every wait polls the screen with a
// deadline. Each test also checks that the page logged no error and asked
// no other origin for anything.
//
// Run with: POLEJUMP_WEB_DIR=<build>/web POLEJUMP_BROWSER=<engine> node --test tests/web/page.test.mjs
// (Node 20 also needs --experimental-websocket, for Firefox.)
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launch, sleep, waitFor } from "./browser.mjs";
import {
  GamePage,
  diskPage,
  figureInTheAir,
  figureOnGround,
  isGameOver,
  isPlay,
  isResumeNotice,
  isTitle,
  joinWrites,
  parseStatus,
  serve,
  showsShout,
  testScriptFor,
} from "./game_page.mjs";

const firstStatus = "Speed: 30.025000 km/h Score: 0 ";
const gameOverHoldMillis = 500;

let browser;
let server;

before(async () => {
  browser = await launch();
  console.log(`# ${browser.version}`);
  server = await serve(undefined, { testScript: testScriptFor(browser) });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page in a new tab, runs body(page), then checks what every page
// must keep to: no error in its console, no request to another origin.
async function withPage(body, { url = server.url, origin = server.origin, device = null } = {}) {
  const page = await GamePage.open(browser, url, device);
  try {
    await body(page);
    await page.collect();
    assert.deepEqual(page.errors, [], "errors in the page's console");
    assert.deepEqual(page.foreignRequests(origin), [], "requests to another origin");
  } finally {
    await page.close();
  }
}

// From the title to the first screen of play.
async function startRun(page, key = "s") {
  await page.waitScreen(isTitle, "the title");
  await page.press(key);
  return page.waitScreen((s) => isPlay(s) && figureOnGround(s), "the first screen of play");
}

const standing = (s) => isPlay(s) && figureOnGround(s) && !showsShout(s);
const jumping = (s) => isPlay(s) && figureInTheAir(s) && showsShout(s);

describe("the page", () => {
  test("shows the title, and a key starts the run with the first status line", () =>
    withPage(async (page) => {
      const title = await page.waitScreen(isTitle, "the title");
      assert.equal(title[4], "");
      assert.equal(title[6], "");
      for (let row = 0; row < 4; ++row) assert.notEqual(title[row], "", `story line ${row}`);
      // The credit line tells a player in a browser how to play, not how
      // to quit: closing the tab quits.
      assert.equal(title[7], "polejump by the polejump team. A key or a tap jumps.");
      assert.ok(!title.join("\n").includes("Ctrl-C"));
      assert.equal(await page.tab.evaluate("document.title"), "polejump");

      await page.press("s");
      const screen = await page.waitScreen(isPlay, "the first screen of play");
      assert.equal(screen.length, 21);
      const status = parseStatus(screen[20]);
      assert.ok(status, screen[20]);
      assert.ok(status.speed >= 30.025 && status.speed < 31.7, screen[20]);
      assert.equal(status.score, 0);
      assert.ok(figureOnGround(screen));

      // The very first tick's status line, as the game wrote it, and no
      // status line before the key.
      const output = joinWrites(await page.writes()).text;
      const first = output.indexOf("Speed: ");
      assert.ok(first > 0);
      assert.equal(output.slice(first, first + firstStatus.length), firstStatus);
      assert.ok(output.slice(0, first).includes("Press any key to start."));
    }));

  // Each in a run of its own, from its start: three jumps in one run can
  // meet the first pole where the driver is slow.
  for (const [how, act] of [
    ["a key", (page) => page.press(" ")],
    ["a tap", (page) => page.tap()],
    ["a click", (page) => page.tap({ touch: false })],
  ]) {
    test(`${how} jumps and the shout shows, until the figure lands`, () =>
      withPage(async (page) => {
        await startRun(page);
        await act(page);
        await page.waitScreen(jumping, `the figure in the air with its shout, after ${how}`);
        await page.waitScreen(standing, "the figure back on the ground, the shout gone");
      }));
  }

  test("keys that would scroll or navigate the page reach the game instead, as a terminal's codes", () =>
    withPage(async (page) => {
      await startRun(page);
      const before = await page.tab.evaluate("[location.href, history.length]");
      // An arrow is three codes: one key for the game, which jumps once.
      await page.waitScreen(standing, "the figure standing");
      await page.press("ArrowUp");
      await page.waitScreen(jumping, "the figure in the air after an arrow key");
      await page.waitScreen(standing, "the figure back on the ground");
      await page.press("Backspace");
      await page.waitScreen(jumping, "the figure in the air after Backspace");
      for (const key of ["ArrowDown", " ", "Backspace"]) await page.press(key);
      assert.deepEqual(await page.tab.evaluate("[location.href, history.length]"), before);
      assert.deepEqual(await page.tab.evaluate("[scrollX, scrollY]"), [0, 0]);
      const focused = await page.tab.evaluate(
        "[document.activeElement.className, document.activeElement.getAttribute('inputmode')]");
      // The terminal keeps the keyboard, and a phone shows none of its own.
      assert.deepEqual(focused, ["xterm-helper-textarea", "none"]);
    }));

  test("the game-over screen shows the final score and speed, holds half a second, then a key starts the next run", () =>
    withPage(async (page) => {
      await startRun(page, "g");
      const over = await page.waitScreen(isGameOver, "the game-over screen");
      // A key at once, while the screen still holds: it is dropped.
      await page.press("x");
      assert.equal(over[2], "It is all over.");
      assert.equal(over[3], "");
      assert.deepEqual(over.slice(6, 9), ["", "", ""]);

      // The final score and speed are those of the last status line: the
      // screen as the output had left it just before the erase that
      // begins the game-over screen.
      let output = joinWrites(await page.writes());
      const dead = output.text.indexOf("You are dead.");
      const erase = output.text.lastIndexOf("\x1b[2J", dead);
      assert.ok(dead > 0 && erase > 0);
      const before = await page.replay(output.text.slice(0, erase));
      const status = parseStatus(before[20]);
      assert.ok(status, before.join("\n"));
      assert.equal(status.score, 0, "the first stack ends a run that never jumps");
      assert.equal(over[4], `Final score: ${status.score}`);
      assert.equal(over[5], `Final speed: ${status.speedText} km/h`);

      // Keys until the next run starts.
      const next = await waitFor(async () => {
        const screen = await page.screen();
        if (isPlay(screen)) return screen;
        await page.press("n");
        return null;
      }, "the next run to start on a key", 20000);
      assert.equal(parseStatus(next[20]).score, 0);
      assert.ok(parseStatus(next[20]).speed < status.speed, "the speed starts again");

      output = joinWrites(await page.writes());
      const shown = output.timeAt(dead);
      const restart = output.text.indexOf("Speed: ", dead);
      assert.equal(output.text.slice(restart, restart + firstStatus.length), firstStatus);
      // The run started only after the hold, on a key pressed after it:
      // the key pressed at once, and any other within the hold, were
      // dropped. (The game-over screen's write may reach the page up to a
      // frame after the game's clock started the hold.)
      const started = output.timeAt(restart);
      const keys = (await page.keys()).filter((k) => k.t > shown);
      const late = keys.filter((k) => k.t >= shown + gameOverHoldMillis - 50);
      const when = `the run started at ${started - shown} ms, keys at ${keys.map((k) => Math.round(k.t - shown))} ms`;
      assert.ok(late.length > 0 && started >= late[0].t, when);
      assert.ok(started - shown >= gameOverHoldMillis - 20, when);
    }));

  // Hidden as the engine's driver can hide it: behind another tab
  // (Chromium, Firefox), or its window minimised (WebKit).
  test("hidden, the world stands still; shown again it waits, and the next key only resumes", () =>
    withPage(async (page) => {
      await startRun(page);
      await page.waitScreen((s) => isPlay(s) && parseStatus(s[20]).speed > 30.3, "a few ticks of play");

      await page.hide();
      await waitFor(() => page.hidden(), `the game's page to be hidden (${browser.hideHow})`, 10000);
      const writesWhenHidden = await page.writes();
      const screenWhenHidden = await page.screen();
      // The world as the game last wrote it. The page may still be drawing
      // writes the game made before it was hidden, so the screen can move
      // on while hidden, but never past that last write.
      const written = await page.replay(joinWrites(writesWhenHidden).text);
      const speedWhenHidden = parseStatus(written[20]).speed;
      // Longer than a hidden tab's slowed timers (once a second): not one
      // tick, however slow.
      await sleep(1500);
      assert.equal((await page.writes()).length, writesWhenHidden.length, "the game wrote while hidden");
      const screen = await page.screen();
      const speedShown = parseStatus(screen[20])?.speed;
      assert.ok(speedShown >= parseStatus(screenWhenHidden[20]).speed && speedShown <= speedWhenHidden,
        `the screen went past the game's last write while hidden:\n${screen.join("\n")}\nthe last write:\n${written.join("\n")}`);

      await page.show();
      const notice = await page.waitScreen(isResumeNotice, "the resume notice");
      assert.equal(notice.length, 21);

      // The key that resumes does not jump.
      await page.press(" ");
      const resumed = await page.waitScreen(isPlay, "play again after the resume key");
      assert.ok(figureOnGround(resumed) && !showsShout(resumed), resumed.join("\n"));
      // The world went on from where it stood: a tick or two, not the
      // ticks of a second and a half.
      const speed = parseStatus(resumed[20]).speed;
      assert.ok(speed >= speedWhenHidden && speed < speedWhenHidden + 0.2, `${speedWhenHidden} then ${speed}`);
      // Nor does it jump a little later: the figure stands until the next
      // key, on every screen polled over the ticks that follow (a jump
      // lasts far longer than they do).
      await waitFor(async () => {
        const s = await page.screen();
        assert.ok(!isPlay(s) || (figureOnGround(s) && !showsShout(s)), s.join("\n"));
        return isPlay(s) && parseStatus(s[20]).speed > speed + 0.1;
      }, "ticks after resuming");

      await page.press(" ");
      await page.waitScreen(jumping, "a jump on the next key");
    }));

  test("opened straight from disk, it reaches the title", async () => {
    const disk = diskPage({ testScript: testScriptFor(browser) });
    try {
      await withPage(async (page) => {
        await page.waitScreen(isTitle, "the title, from file://");
        await page.press("s");
        await page.waitScreen(isPlay, "play, from file://");
      }, { url: disk.url, origin: "file://" });
    } finally {
      disk.remove();
    }
  });
});

// The checks every test ends with, held to a page that fails them: each
// engine's driver must see these, or those checks would pass on anything.
test("the checks on every page see a console error, an uncaught exception and a request to another origin", async () => {
  const folder = mkdtempSync(join(tmpdir(), "polejump-faulty-"));
  // Another origin: the same folder on another port.
  const other = await serve(folder);
  const elsewhere = `${other.origin}/elsewhere.png`;
  writeFileSync(join(folder, "index.html"), `<!doctype html>
<html><head><title>faulty</title></head><body><script>
console.error("a console error");
setTimeout(() => { throw new Error("an uncaught exception"); });
const image = new Image();
image.src = "${elsewhere}";
document.body.append(image);
</script></body></html>`);
  const faulty = await serve(folder, { testScript: testScriptFor(browser) });
  const page = await GamePage.open(browser, faulty.url);
  try {
    await waitFor(async () => {
      await page.collect();
      const errors = page.errors.join("\n");
      return errors.includes("a console error") && errors.includes("an uncaught exception") &&
        page.foreignRequests(faulty.origin).includes(elsewhere);
    }, async () => `the errors and the request: ${JSON.stringify([page.errors, page.requests])}`, 10000);
  } finally {
    await page.close();
    await faulty.close();
    await other.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ fitting the screen

// The terminal's box in the viewport, and whether the page could scroll.
const layout = `(() => {
  const box = document.querySelector(".xterm-screen").getBoundingClientRect();
  const root = document.scrollingElement;
  return {
    left: box.left, top: box.top, right: box.right, bottom: box.bottom,
    width: innerWidth, height: innerHeight,
    scrolls: root.scrollWidth > root.clientWidth || root.scrollHeight > root.clientHeight
      || document.body.scrollWidth > document.body.clientWidth
      || document.body.scrollHeight > document.body.clientHeight,
  };
})()`;

// The whole terminal shows, and it fills most of the window one way.
const fits = (box) =>
  box.left >= 0 && box.top >= 0 && box.right <= box.width + 0.5 && box.bottom <= box.height + 0.5 &&
  !box.scrolls &&
  (box.right - box.left >= 0.85 * box.width || box.bottom - box.top >= 0.85 * box.height);

describe("the page on a screen", () => {
  // A phone's screen where the engine can take one (browser.can.mobile);
  // elsewhere a window of its size (or WebKit's narrowest), its taps a
  // finger's where the engine has touch (browser.can.touch) and clicks
  // where it has not.
  test("a phone of 360x640 in portrait shows the whole play area with no scroll bar, plays by taps, and refits in landscape", () =>
    withPage(async (page) => {
      await page.waitScreen(isTitle, "the title on a phone");
      let box = await waitFor(async () => {
        const b = await page.tab.evaluate(layout);
        return fits(b) ? b : null;
      }, async () => `the terminal to fit 360x640: ${JSON.stringify(await page.tab.evaluate(layout))}`);
      // The whole width, in portrait (WebKit's narrowest window is wider
      // than a phone: the test takes that).
      assert.ok(box.right - box.left >= 0.85 * box.width, JSON.stringify(box));

      await page.tap();
      const screen = await page.waitScreen(isPlay, "play after a tap");
      assert.equal(screen[19], "#".repeat(60), "the ground, all 60 columns");
      await page.tap();
      await page.waitScreen(jumping, "a jump on a tap");
      const focused = await page.tab.evaluate("document.activeElement.getAttribute('inputmode')");
      assert.equal(focused, "none", "a tap must not bring up the on-screen keyboard");

      await page.emulate({ width: 640, height: 360, mobile: true, touch: true, scale: 3 });
      box = await waitFor(async () => {
        const b = await page.tab.evaluate(layout);
        return b.width === 640 && fits(b) && b.bottom - b.top >= 0.85 * 360 ? b : null;
      }, async () => `the terminal to fit 640x360: ${JSON.stringify(await page.tab.evaluate(layout))}`);
    }, { device: { width: 360, height: 640, mobile: true, touch: true, scale: 3 } }));

  test("a desktop window fits the terminal to its size, and refits when it changes", () =>
    withPage(async (page) => {
      await page.waitScreen(isTitle, "the title");
      for (const [width, height] of [[1280, 800], [800, 600], [1920, 1080]]) {
        await page.emulate({ width, height });
        await waitFor(async () => {
          const b = await page.tab.evaluate(layout);
          return b.width === width && fits(b) ? b : null;
        }, async () => `the terminal to fit ${width}x${height}: ${JSON.stringify(await page.tab.evaluate(layout))}`);
      }
    }, { device: { width: 1024, height: 768 } }));
});
