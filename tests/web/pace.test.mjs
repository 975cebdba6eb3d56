// The page's own work, in the engine named by POLEJUMP_BROWSER (as
// page.test.mjs): it fits its font once for each size of window and then
// rests, asking for no animation frame and no timer while the game waits
// for a key; and the game's sleeps make up for timers that come late.
// Every wait polls with a deadline.
//
// Run with: POLEJUMP_WEB_DIR=<build>/web POLEJUMP_BROWSER=<engine> node --test tests/web/pace.test.mjs
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launch, waitFor } from "./browser.mjs";
import { GamePage, isGameOver, isTitle, serve, testScriptFor } from "./game_page.mjs";

let browser;
let server;

after(async () => {
  await browser?.close();
  await server?.close();
});

// Loaded before the page's scripts: keeps the animation frames and timers
// asked for and not yet run or cancelled, and how many were ever asked
// for. Timers may be made to fire late by window.__paceLateness ms, as a
// busy engine's do.
const tracker = `(() => {
  const pace = { frames: new Set(), timers: new Set(), asked: 0, delays: [], lateness: 0 };
  window.__pace = pace;
  const raf = window.requestAnimationFrame.bind(window);
  const caf = window.cancelAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => {
    pace.asked += 1;
    const id = raf((time) => { pace.frames.delete(id); callback(time); });
    pace.frames.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => { pace.frames.delete(id); caf(id); };
  const setTimer = window.setTimeout.bind(window);
  const clearTimer = window.clearTimeout.bind(window);
  window.setTimeout = (callback, delay = 0, ...args) => {
    pace.asked += 1;
    pace.delays.push(delay);
    const id = setTimer(() => { pace.timers.delete(id); callback(...args); }, delay + pace.lateness);
    pace.timers.add(id);
    return id;
  };
  window.clearTimeout = (id) => { pace.timers.delete(id); clearTimer(id); };
  const setRepeat = window.setInterval.bind(window);
  const clearRepeat = window.clearInterval.bind(window);
  window.setInterval = (...args) => { pace.asked += 1; const id = setRepeat(...args); pace.timers.add(id); return id; };
  window.clearInterval = (id) => { pace.timers.delete(id); clearRepeat(id); };
})();`;

before(async () => {
  browser = await launch();
  console.log(`# ${browser.version}`);
  server = await serve(undefined, { testScript: testScriptFor(browser, tracker) });
});

function openPage(device) {
  return GamePage.open(browser, server.url, device, { initScript: tracker });
}

// The terminal's box now, and each other size it takes from now on.
const watchBox = `(() => {
  const screen = document.querySelector("#terminal .xterm-screen");
  const now = screen.getBoundingClientRect();
  window.__paceBoxes = [[now.width, now.height]];
  new ResizeObserver(() => {
    const box = screen.getBoundingClientRect();
    const last = window.__paceBoxes.at(-1);
    if (!last || last[0] !== box.width || last[1] !== box.height) window.__paceBoxes.push([box.width, box.height]);
  }).observe(screen);
})()`;

// Polls until the page has nothing pending and has asked for nothing new
// since the last poll; gives the terminal's box and the window's size.
async function waitForRest(page, what) {
  let lastAsked = -1;
  let state = null;
  return waitFor(async () => {
    state = await page.tab.evaluate(`(() => {
      const box = document.querySelector("#terminal .xterm-screen").getBoundingClientRect();
      return { frames: __pace.frames.size, timers: __pace.timers.size, asked: __pace.asked,
        box: [box.width, box.height], view: [innerWidth, innerHeight],
        boxes: window.__paceBoxes || [] };
    })()`);
    const resting = state.frames === 0 && state.timers === 0 && state.asked === lastAsked;
    lastAsked = state.asked;
    return resting ? state : null;
  }, () => `${what} to come to rest: ${state.frames} animation frames and ${state.timers} timers pending, ` +
    `terminal sizes seen ${JSON.stringify(state.boxes.slice(-6))}`, 10000);
}

describe("the page at rest", () => {
  test("fits its font in a few steps for each window size, then asks for nothing while on the title", async () => {
    const page = await openPage({ width: 1024, height: 768 });
    try {
      await page.waitScreen(isTitle, "the title");
      // Window sizes where cell heights jump by two pixels between
      // neighbouring font sizes, where a fit by proportion alone went back
      // and forth for ever, and a phone's, both ways round.
      const sizes = [[1280, 577], [1024, 730], [1366, 682], [640, 360], [360, 640], [800, 600]];
      for (const size of sizes) {
        await page.tab.evaluate(watchBox);
        // The size the window took: WebKit's is never as narrow as a phone.
        const [width, height] = await page.emulate({ width: size[0], height: size[1] });
        const rest = await waitForRest(page, `the page at ${width}x${height}`);
        const [boxWidth, boxHeight] = rest.box;
        const where = `at ${width}x${height}, terminal ${boxWidth}x${boxHeight}`;
        assert.deepEqual(rest.view, [width, height]);
        assert.ok(boxWidth <= width && boxHeight <= height, `the terminal fits the window, ${where}`);
        assert.ok(boxWidth >= 0.85 * width || boxHeight >= 0.85 * height, `the terminal fills the window, ${where}`);
        assert.ok(rest.boxes.length - 1 <= 6, `the font changed ${rest.boxes.length - 1} times, ${where}: ${JSON.stringify(rest.boxes)}`);
        assert.ok(isTitle(await page.screen()));
      }
      // The same size again is no new fit.
      await page.tab.evaluate(watchBox);
      await page.tab.evaluate("window.dispatchEvent(new Event('resize'))");
      const rest = await waitForRest(page, "the page after a resize event of the same size");
      assert.deepEqual(rest.boxes, [rest.box]);
    } finally {
      await page.close();
    }
  });

  test("asks for nothing while the game-over screen waits for a key", async () => {
    const page = await openPage({ width: 1280, height: 577 });
    try {
      await page.waitScreen(isTitle, "the title");
      await page.press("s");
      // A run with no jump ends at the first pole.
      await page.waitScreen(isGameOver, "the game-over screen", 30000);
      await waitForRest(page, "the game-over screen");
      assert.ok(isGameOver(await page.screen()));
    } finally {
      await page.close();
    }
  });
});

describe("the game's sleeps", () => {
  test("are set as much short as the engine's timers come late", async () => {
    const page = await openPage({ width: 1024, height: 768 });
    try {
      await page.waitScreen(isTitle, "the title");
      // Every timer from now on fires 20 ms late.
      const lateness = 20;
      await page.tab.evaluate(`(__pace.lateness = ${lateness}, __pace.delays = [])`);
      await page.press("s");
      // The sleeps of a tick ask for about 40 ms less the tick's work; once
      // the first late ones have been counted, they ask for about 20 ms
      // less. The game ends at its first pole, after some 50 ticks.
      const delays = await waitFor(async () => {
        const asked = await page.tab.evaluate("__pace.delays.filter((delay) => delay >= 1)");
        return asked.length >= 30 ? asked : null;
      }, "30 sleeps", 30000);
      const settled = delays.slice(10, 30).sort((a, b) => a - b);
      const median = settled[settled.length >> 1];
      assert.ok(median <= 40 - lateness + 4, `the sleeps asked for ${JSON.stringify(settled)} ms`);
    } finally {
      await page.close();
    }
  });
});
