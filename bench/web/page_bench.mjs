// The page in headless Chromium, measured: how fast it loads, how much it
// sends, the tick period while a scripted player plays, the world's pace
// and the screen's lag with the processor slowed 4x, the page's processor
// time while playing and while waiting on the title, and its memory over a
// long game.
//
//   node bench/web/page_bench.mjs [--quick] [--web-dir DIR]
//
// DIR is the built page (default build-web/web). --quick runs every part
// for a few seconds, to show that they work; the full run takes about 12
// minutes, 10 of them the memory part.
//
// The player lives in the page, reading the screen as it is drawn, every
// animation frame: it jumps when the nearest pole ahead in the row above
// the ground is about 13 ticks from the figure's middle (a jump clears a
// tall pole from its 7th to its 19th tick), and taps on the game-over
// screen until the next run starts. Its taps are pointer events, which the
// page turns into keys as it does a finger's.
//
// Ticks are counted from what the game writes: each write is replayed,
// after the measured stretch, into a terminal emulator of the page's own
// kind (xterm.js), and the speed on the status line names the tick, since
// the speed grows by the same float step every tick from the same start.
import { gzipSync } from "node:zlib";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { Browser, sleep, waitFor } from "../../tests/web/chromium.mjs";
import { GamePage, isTitle, parseStatus, serve } from "../../tests/web/game_page.mjs";

const args = process.argv.slice(2);
const quick = args.includes("--quick");
const dirIndex = args.indexOf("--web-dir");
const webDir = resolve(dirIndex >= 0 ? args[dirIndex + 1] : process.env.POLEJUMP_WEB_DIR ?? "build-web/web");

const seconds = quick
  ? { loads: 3, title: 3, play: 5, throttled: 5, memory: 20, memoryStep: 5 }
  : { loads: 7, title: 10, play: 20, throttled: 20, memory: 600, memoryStep: 60 };

// ------------------------------------------------------------ ticks

// The speed shown after each tick of a run, as the game prints it: the
// start speed and the step are floats, each step added in double and
// rounded back to float.
const speedTicks = new Map();
{
  let speed = Math.fround(30);
  const step = Math.fround(0.025);
  for (let tick = 1; tick <= 200000; ++tick) {
    speed = Math.fround(speed + step);
    speedTicks.set(speed.toFixed(6), tick);
  }
}
const tickOfStatus = (line) => {
  const status = parseStatus(line ?? "");
  return status ? speedTicks.get(status.speedText) ?? null : null;
};

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1) + 0.5))];
const sortNumbers = (list) => [...list].sort((a, b) => a - b);
const round = (x, digits = 1) => Number(x.toFixed(digits));

// ------------------------------------------------------------ the page's side

// The player and the frame log, started on the title.
const player = `(() => {
  const log = { frames: [], taps: 0, playing: true };
  window.__benchPlayer = log;
  const rows = () => [...document.querySelectorAll(".xterm-rows > div")]
    .map((row) => row.textContent.replace(/\\u00a0/g, " "));
  const tap = () => {
    log.taps += 1;
    window.dispatchEvent(new PointerEvent("pointerdown", { button: 0, pointerType: "touch" }));
  };
  let tappedFor = null;
  const frame = () => {
    if (!log.playing) return;
    const s = rows();
    const now = performance.now();
    log.frames.push({ t: now, status: s[20] });
    if (s[9] && s[9].startsWith("Press any key to try again.") || (s[5] || "").startsWith("Press any key to start.")) {
      tap();
    } else if (s[20] && s[20].startsWith("Speed: ")) {
      const foot = s[18] || "";
      const speed = Number(s[20].slice(7).split(" ")[0]);
      if (foot[2] === "@" && foot[4] === "@") {
        let nearest = -1;
        for (let c = 6; c < 60; ++c) if (foot[c] === "$") { nearest = c; break; }
        if (nearest >= 0 && nearest + 0.5 <= 3 + 13 * speed / 40 && tappedFor !== now) {
          tappedFor = now;
          tap();
        }
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
})()`;

// Replays the recorded writes from index `from` into a fresh terminal and
// gives the status line after each of them.
const replayStatuses = (from) => `new Promise((resolve) => {
  const writes = window.__polejumpRecord.writes;
  const terminal = new Terminal({ cols: 60, rows: 21, convertEol: true, scrollback: 0 });
  const statuses = [];
  let i = 0;
  const next = () => {
    if (i === writes.length) {
      terminal.dispose();
      resolve(statuses);
      return;
    }
    const write = writes[i++];
    terminal.write(write.text, () => {
      const buffer = terminal.buffer.active;
      if (i > ${from})
        statuses.push({ t: write.t, status: buffer.getLine(buffer.viewportY + 20).translateToString(true) });
      next();
    });
  };
  next();
})`;

async function taskSeconds(tab) {
  const { metrics } = await tab.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration").value;
}

// ------------------------------------------------------------ the parts

async function measureLoads(browser, server) {
  const times = [];
  let page;
  for (let i = 0; i < seconds.loads; ++i) {
    page = await GamePage.open(browser, server.url);
    await page.waitScreen(isTitle, "the title");
    // The write that drew the title: the page's clock counts from the
    // navigation's start.
    const writes = await page.writes();
    const titleWrite = writes.find((w) => w.text.includes("Press any key to start."));
    times.push(titleWrite.t);
    if (i < seconds.loads - 1) await page.close();
  }
  // What the last load fetched, compressed as a web server would send it.
  const files = page.requests.filter((url) => url.startsWith(server.origin + "/"))
    .map((url) => new URL(url).pathname.replace(/^\/$/, "/index.html"));
  const sizes = files.map((path) => {
    const body = readFileSync(join(webDir, path));
    return { path, raw: body.length, gzip: gzipSync(body, { level: 9 }).length };
  });
  await page.close();
  return { times: sortNumbers(times), sizes };
}

// The page's processor time while the game waits for a key on the title,
// and, for scale, that of a blank page over as long.
async function measureTitle(browser, server) {
  const blank = await browser.newTab("about:blank");
  await blank.send("Performance.enable");
  await sleep(500);
  const blankStart = [await taskSeconds(blank), performance.now()];
  await sleep(seconds.title * 1000);
  const blankEnd = [await taskSeconds(blank), performance.now()];
  await blank.close();

  const page = await GamePage.open(browser, server.url);
  await page.tab.send("Performance.enable");
  await page.waitScreen(isTitle, "the title");
  await sleep(500);
  const start = [await taskSeconds(page.tab), performance.now()];
  await sleep(seconds.title * 1000);
  const end = [await taskSeconds(page.tab), performance.now()];
  await page.close();
  return {
    title: (end[0] - start[0]) / ((end[1] - start[1]) / 1000),
    blank: (blankEnd[0] - blankStart[0]) / ((blankEnd[1] - blankStart[1]) / 1000),
  };
}

// Plays for `length` seconds after a second of start, with the processor
// slowed `throttle` times; gives the ticks seen, the processor time and
// the screen's lag.
async function measurePlay(browser, server, length, throttle = 1) {
  const page = await GamePage.open(browser, server.url);
  await page.tab.send("Performance.enable");
  await page.waitScreen(isTitle, "the title");
  if (throttle !== 1) await page.tab.send("Emulation.setCPUThrottlingRate", { rate: throttle });
  await page.tab.evaluate(player);
  await waitFor(async () => tickOfStatus((await page.screen())[20]) !== null, "play to start");
  await sleep(1000);
  const first = (await page.writes()).length;
  const startFrames = await page.tab.evaluate("window.__benchPlayer.frames.length");
  const start = [await taskSeconds(page.tab), performance.now(), await page.now()];
  await sleep(length * 1000);
  const end = [await taskSeconds(page.tab), performance.now(), await page.now()];
  await page.tab.evaluate("window.__benchPlayer.playing = false");
  if (throttle !== 1) await page.tab.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  const statuses = (await page.tab.evaluate(replayStatuses(first))).filter((s) => s.t <= end[2]);
  const frames = (await page.tab.evaluate(`window.__benchPlayer.frames.slice(${startFrames})`))
    .filter((f) => f.t <= end[2]);
  const taps = await page.tab.evaluate("window.__benchPlayer.taps");
  assertNoErrors(page);
  await page.close();

  // Ticks as written: runs are stretches whose tick numbers rise.
  const written = statuses.map((s) => ({ t: s.t, tick: tickOfStatus(s.status) })).filter((s) => s.tick !== null);
  const periods = [];
  let skipped = 0;
  let ticks = 0;
  let tickTime = 0;
  const runs = [];
  let run = [];
  for (let i = 0; i < written.length; ++i) {
    const w = written[i];
    const previous = run[run.length - 1];
    if (previous && w.tick > previous.tick) {
      const gap = w.tick - previous.tick;
      if (gap === 1) periods.push(w.t - previous.t);
      else skipped += gap - 1;
      ticks += gap;
      tickTime += w.t - previous.t;
    } else if (previous && w.tick <= previous.tick) {
      runs.push(run);
      run = [];
    }
    run.push(w);
  }
  runs.push(run);

  // The screen's lag: at each frame, the tick the game has reached by the
  // clock (a straight line through the run's written ticks) less the tick
  // the screen shows.
  const lags = [];
  for (const r of runs.filter((r) => r.length >= 10)) {
    const n = r.length;
    const meanTick = r.reduce((sum, w) => sum + w.tick, 0) / n;
    const meanT = r.reduce((sum, w) => sum + w.t, 0) / n;
    let num = 0;
    let den = 0;
    for (const w of r) {
      num += (w.tick - meanTick) * (w.t - meanT);
      den += (w.tick - meanTick) ** 2;
    }
    const period = num / den;
    const t0 = meanT - period * meanTick;
    for (const f of frames) {
      if (f.t < r[0].t || f.t > r[n - 1].t) continue;
      const shown = tickOfStatus(f.status.trimEnd());
      if (shown === null) continue;
      lags.push(Math.floor((f.t - t0) / period) - shown);
    }
  }
  const sorted = sortNumbers(periods);
  return {
    cpu: (end[0] - start[0]) / ((end[1] - start[1]) / 1000),
    ticks,
    ticksPerSecond: ticks / (tickTime / 1000),
    skipped,
    runs: runs.length,
    taps,
    median: quantile(sorted, 0.5),
    p99: quantile(sorted, 0.99),
    max: sorted[sorted.length - 1],
    lagMax: lags.length ? Math.max(...lags) : null,
    lagP99: lags.length ? quantile(sortNumbers(lags), 0.99) : null,
    frames: frames.length,
  };
}

async function measureMemory(browser, server) {
  const page = await GamePage.open(browser, server.url);
  await page.waitScreen(isTitle, "the title");
  await page.tab.evaluate(player);
  await page.tab.send("HeapProfiler.enable");
  const samples = [];
  const started = performance.now();
  for (let at = seconds.memoryStep; at <= seconds.memory; at += seconds.memoryStep) {
    await sleep(Math.max(0, started + at * 1000 - performance.now()));
    // The frame log grows with time: it is the harness's, so it is emptied
    // before each sample, and the writes' record with it.
    await page.tab.evaluate("window.__benchPlayer.frames.length = 0; window.__polejumpRecord.writes.length = 0");
    await page.tab.send("HeapProfiler.collectGarbage");
    const { usedSize } = await page.tab.send("Runtime.getHeapUsage");
    const { nodes } = await page.tab.send("Memory.getDOMCounters");
    samples.push({ at, heap: usedSize, nodes });
  }
  assertNoErrors(page);
  await page.close();
  return samples;
}

function assertNoErrors(page) {
  if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
}

// ------------------------------------------------------------ the run

const server = await serve(webDir);
const browser = await Browser.launch();
try {
  const { product } = await browser.send("Browser.getVersion");
  console.log(`The page in headless ${product}${quick ? ", quick run" : ""}: ${webDir}\n`);

  const loads = await measureLoads(browser, server);
  console.log("Files the page loads (gzip -9, as a server would compress them):");
  let raw = 0;
  let gzip = 0;
  for (const file of loads.sizes) {
    console.log(`  ${String(file.raw).padStart(8)} ${String(file.gzip).padStart(8)}  ${file.path}`);
    raw += file.raw;
    gzip += file.gzip;
  }
  console.log(`  ${String(raw).padStart(8)} ${String(gzip).padStart(8)}  in all\n`);

  const title = await measureTitle(browser, server);
  const play = await measurePlay(browser, server, seconds.play);
  const slow = await measurePlay(browser, server, seconds.throttled, 4);
  const memory = await measureMemory(browser, server);

  const rows = [
    ["tick period over " + seconds.play + " s of play",
      "median 40 ms ± 0.5, p99 ≤ 45 ms",
      `median ${round(play.median, 2)} ms, p99 ${round(play.p99, 2)} ms, max ${round(play.max, 1)} ms ` +
      `(${play.ticks} ticks, ${round(play.ticksPerSecond, 2)} a second, ${play.skipped} not written alone, ${play.runs} runs)`],
    ["the same, processor slowed 4x",
      "pace unchanged; screen ≤ 2 ticks behind",
      `${round(slow.ticksPerSecond, 2)} ticks a second (${slow.ticks} ticks, ${slow.skipped} not written alone); ` +
      `screen behind by at most ${slow.lagMax} ticks (p99 ${slow.lagP99}) over ${slow.frames} frames`],
    ["page processor time", "report; waiting near 0",
      `playing ${round(play.cpu * 100, 1)} %, on the title ${round(title.title * 100, 2)} % of one core ` +
      `(a blank page: ${round(title.blank * 100, 2)} %)`],
    ["files the page loads, gzip", "≤ 200 KB", `${gzip} bytes (${round(gzip / 1024, 1)} KiB); ${raw} raw`],
    ["navigation to the title, local server", "≤ 1 s",
      `median ${round(quantile(loads.times, 0.5), 0)} ms, slowest ${round(loads.times[loads.times.length - 1], 0)} ms ` +
      `of ${loads.times.length} loads`],
    ["memory over " + seconds.memory / 60 + " min of play", "no growth after the first minute",
      memoryRow(memory)],
  ];
  console.log("| measure | goal | measured |\n|---|---|---|");
  for (const row of rows) console.log(`| ${row.join(" | ")} |`);
  console.log("\nMemory, JavaScript heap after a collection, and DOM nodes:");
  for (const s of memory) console.log(`  ${String(s.at).padStart(4)} s  ${String(s.heap).padStart(9)} bytes  ${s.nodes} nodes`);
} finally {
  await browser.close();
  await server.close();
}

function memoryRow(samples) {
  const first = samples.find((s) => s.at >= Math.min(60, seconds.memory / 2)) ?? samples[0];
  const later = samples.filter((s) => s.at > first.at);
  const maxHeap = Math.max(first.heap, ...later.map((s) => s.heap));
  const last = samples[samples.length - 1];
  return `JS heap ${round(first.heap / 1048576, 2)} MiB at ${first.at} s, at most ${round(maxHeap / 1048576, 2)} MiB ` +
    `after, ${round(last.heap / 1048576, 2)} MiB at the end; DOM nodes ${first.nodes} then at most ` +
    `${Math.max(first.nodes, ...later.map((s) => s.nodes))}; WebAssembly memory fixed at 1 MiB`;
}
