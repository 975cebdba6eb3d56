// The page measured in each browser engine (Chromium, Firefox, WebKit;
// tests/web/browser.mjs): how fast it reaches its title, how much it
// sends, the tick period while a scripted player plays, how much of it the
// screen shows, how late the page's sleep timers fire, the processor time
// of all of the browser's processes while playing and while waiting on
// the title, and a reload with the server gone; in Chromium also the
// world's pace and the screen's lag with the processor slowed 4x, and the
// page's memory over a long game.
//
//   node --experimental-websocket bench/web/page_bench.mjs [--quick] [--web-dir DIR]
//       [--engines chromium,firefox,webkit] [--no-memory] [--report FILE]
//
// (bench/run web runs it so.) With --report, the figures and the tables are
// written to FILE too, as the benchmark's other scenarios give theirs.
//
// DIR is the built page (default build-web/web). --quick runs every part
// for a few seconds, to show that they work; the full run takes about 5
// minutes an engine, and 10 more for Chromium's memory part (--no-memory
// leaves it out).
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
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { engines as allEngines, launch, sleep, waitFor } from "../../tests/web/browser.mjs";
import { GamePage, isTitle, parseStatus, serve, testScriptFor } from "../../tests/web/game_page.mjs";

const args = process.argv.slice(2);
const quick = args.includes("--quick");
const option = (name) => {
  const index = args.indexOf(name);
  return index >= 0 ? args[index + 1] : undefined;
};
const webDir = resolve(option("--web-dir") ?? process.env.POLEJUMP_WEB_DIR ?? "build-web/web");
const engines = (option("--engines") ?? allEngines.join(",")).split(",");
const withMemory = !args.includes("--no-memory");

const seconds = quick
  ? { loads: 3, idle: 3, play: 5, throttled: 5, memory: 20, memoryStep: 5 }
  : { loads: 7, idle: 10, play: 20, throttled: 20, memory: 600, memoryStep: 60 };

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

// Runs after the recorder, before the page's scripts: notes how late each
// timer that the page's host sets while it waits (its sleeps) fires, in
// milliseconds past the delay it asked for, with the page's clock.
const timerNotes = `(() => {
  const late = [];
  window.__benchTimers = late;
  let inWait = false;
  const setTimeoutOriginal = window.setTimeout;
  window.setTimeout = function (callback, delay, ...rest) {
    if (!inWait || typeof callback !== "function") return setTimeoutOriginal.call(window, callback, delay, ...rest);
    const asked = Math.max(0, Number(delay) || 0);
    const set = performance.now();
    return setTimeoutOriginal.call(window, function (...values) {
      const now = performance.now();
      late.push({ t: now, late: now - set - asked });
      return callback.apply(this, values);
    }, delay, ...rest);
  };
  const moduleProperty = Object.getOwnPropertyDescriptor(window, "Module");
  Object.defineProperty(window, "Module", {
    configurable: true,
    get: moduleProperty.get,
    set(value) {
      moduleProperty.set(value);
      const host = value && value.polejumpHost;
      if (host && !host.__timed) {
        const wait = host.wait;
        host.wait = (...values) => {
          inWait = true;
          try {
            return wait(...values);
          } finally {
            inWait = false;
          }
        };
        host.__timed = true;
      }
    },
  });
})();`;

// ------------------------------------------------------------ the browser's processor time

// The processor seconds that the processes under roots (and their children
// already gone) have used, from /proc.
function treeSeconds(roots) {
  const parent = new Map();
  const used = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    // The fields after the command, which is in parentheses.
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    parent.set(Number(name), Number(fields[1]));
    used.set(Number(name), Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]));
  }
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (roots.includes(p)) return true;
    return false;
  };
  let ticks = 0;
  for (const [pid, t] of used) if (inTree(pid)) ticks += t;
  return ticks / 100;
}

// The share of one processor that all of the browser's processes use over
// `length` seconds.
async function browserLoad(browser, length) {
  const start = [treeSeconds(browser.pids()), performance.now()];
  await sleep(length * 1000);
  return (treeSeconds(browser.pids()) - start[0]) / ((performance.now() - start[1]) / 1000);
}

// ------------------------------------------------------------ the parts

function openPage(run, device = null) {
  return GamePage.open(run.browser, run.server.url, device, { initScript: timerNotes });
}

async function measureLoads(run) {
  const times = [];
  let page;
  for (let i = 0; i < seconds.loads; ++i) {
    page = await openPage(run);
    await page.waitScreen(isTitle, "the title");
    // The write that drew the title: the page's clock counts from the
    // navigation's start.
    const writes = await page.writes();
    const titleWrite = writes.find((w) => w.text.includes("Press any key to start."));
    times.push(titleWrite.t);
    if (i < seconds.loads - 1) await page.close();
  }
  // What the last load fetched, compressed as a web server would send it.
  await page.collect();
  const files = [...new Set(page.requests.filter((url) => url.startsWith(run.server.origin + "/"))
    .map((url) => new URL(url).pathname.replace(/^\/$/, "/index.html")))]
    .filter((path) => !path.includes("polejump-test-script"));
  const sizes = files.map((path) => {
    const body = readFileSync(join(webDir, path));
    return { path, raw: body.length, gzip: gzipSync(body, { level: 9 }).length };
  });
  await page.close();
  return { times: sortNumbers(times), sizes };
}

// All of the browser's processes while the game waits for a key on the
// title, and, for scale, while it shows a blank page.
async function measureIdle(run) {
  const blank = await run.browser.newTab();
  await sleep(1000);
  const blankLoad = await browserLoad(run.browser, seconds.idle);
  await blank.close();

  const page = await openPage(run);
  await page.waitScreen(isTitle, "the title");
  await sleep(1000);
  const titleLoad = await browserLoad(run.browser, seconds.idle);
  assertNoErrors(page);
  await page.close();
  return { title: titleLoad, blank: blankLoad };
}

// A reload with the server gone, from the navigation's start to the title
// seen on the screen (polled), once the page has its service worker. The
// page is served as it is, with no test script put into it (as WebKit's
// measures need): the worker checks every file of its release, and a
// changed index.html is not the release, so it would never install.
async function measureOffline(run) {
  const server = await serve(webDir);
  const page = await GamePage.open(run.browser, server.url);
  try {
    await page.waitScreen(isTitle, "the title");
    const registered = await waitFor(() => page.tab.evaluate(`"serviceWorker" in navigator
      ? navigator.serviceWorker.getRegistration().then((r) => (r ? "yes" : null)) : "none"`),
    "", 5000).catch(() => "none");
    if (registered !== "yes") return { none: "the page registers no service worker" };
    const ready = await page.tab.evaluate(`Promise.race([navigator.serviceWorker.ready.then(() => true),
      new Promise((resolve) => setTimeout(() => resolve(false), 15000))])`);
    if (!ready) return { none: "its service worker was not ready within 15 s" };
    await server.close();
    // WebKitWebDriver answers nothing else while a navigation is under way
    // (a read of the screen meanwhile left it waiting for good), so the
    // screen is polled once the navigation is done, in every engine alike.
    await page.tab.navigate(server.url);
    const seen = await waitFor(async () => {
      const found = await page.tab.evaluate(`(() => {
        const row = document.querySelectorAll(".xterm-rows > div")[5];
        return row && row.textContent.replace(/\\u00a0/g, " ").startsWith("Press any key to start.") ? performance.now() : null;
      })()`).catch(() => null);
      return found;
    }, "the title, offline");
    return { ms: seen };
  } finally {
    await page.close();
    await server.close();
  }
}

async function measurePlay(where, length, throttle = 1) {
  const page = await openPage(where);
  await page.waitScreen(isTitle, "the title");
  if (throttle !== 1) await page.tab.send("Emulation.setCPUThrottlingRate", { rate: throttle });
  await page.tab.evaluate(player);
  await waitFor(async () => tickOfStatus((await page.screen())[20]) !== null, "play to start");
  await sleep(1000);
  const first = (await page.writes()).length;
  const startFrames = await page.tab.evaluate("window.__benchPlayer.frames.length");
  const startTime = await page.now();
  const load = await browserLoad(where.browser, length);
  const endTime = await page.now();
  await page.tab.evaluate("window.__benchPlayer.playing = false");
  if (throttle !== 1) await page.tab.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  const statuses = (await page.tab.evaluate(replayStatuses(first))).filter((s) => s.t <= endTime);
  const frames = (await page.tab.evaluate(`window.__benchPlayer.frames.slice(${startFrames})`))
    .filter((f) => f.t <= endTime);
  const taps = await page.tab.evaluate("window.__benchPlayer.taps");
  const timers = sortNumbers((await page.tab.evaluate("window.__benchTimers"))
    .filter((x) => x.t >= startTime && x.t <= endTime).map((x) => x.late));
  await page.collect();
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

  // The ticks the screen showed: those seen at an animation frame, of all
  // the ticks the runs went through.
  const shown = new Set();
  for (const f of frames) {
    const tick = tickOfStatus(f.status.trimEnd());
    if (tick !== null) shown.add(tick);
  }
  let shownCount = 0;
  let spanned = 0;
  for (const r of runs.filter((r) => r.length >= 2)) {
    for (let tick = r[0].tick; tick <= r[r.length - 1].tick; ++tick) {
      ++spanned;
      if (shown.has(tick)) ++shownCount;
    }
  }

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
    cpu: load,
    shownShare: spanned ? shownCount / spanned : null,
    timerMedian: timers.length ? quantile(timers, 0.5) : null,
    timerP99: timers.length ? quantile(timers, 0.99) : null,
    timers: timers.length,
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

async function measureMemory(run) {
  const page = await openPage(run);
  await page.waitScreen(isTitle, "the title");
  await page.tab.evaluate(player);
  await page.tab.send("HeapProfiler.enable");
  const samples = [];
  const started = performance.now();
  for (let at = seconds.memoryStep; at <= seconds.memory; at += seconds.memoryStep) {
    await sleep(Math.max(0, started + at * 1000 - performance.now()));
    // The frame log grows with time: it is the harness's, so it is emptied
    // before each sample, and the writes' record with it.
    await page.tab.evaluate("(window.__benchPlayer.frames.length = 0, window.__polejumpRecord.writes.length = 0)");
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

const ms = (x) => (x === null || x === undefined ? "n/a" : `${round(x, 1)}`);
const percent = (x, digits = 1) => `${round(x * 100, digits)} %`;

const results = [];
let sizes = null;
for (const engine of engines) {
  const browser = await launch(engine);
  const server = await serve(webDir, { testScript: testScriptFor(browser, timerNotes) });
  const run = { browser, server };
  try {
    console.log(`${browser.version}${quick ? ", quick run" : ""}: ${webDir}`);
    console.log("  loads");
    const loads = await measureLoads(run);
    sizes ??= loads.sizes;
    console.log("  idle");
    const idle = await measureIdle(run);
    console.log("  play");
    const play = await measurePlay(run, seconds.play);
    console.log("  offline");
    const offline = await measureOffline(run);
    const result = { engine, version: browser.version, loads, idle, play, offline };
    if (browser.can.cpuThrottle) result.slow = await measurePlay(run, seconds.throttled, 4);
    if (browser.can.cpuThrottle && withMemory) result.memory = await measureMemory(run);
    results.push(result);
  } finally {
    await browser.close();
    await server.close();
  }
}

console.log("\nFiles the page loads (gzip -9, as a server would compress them):");
let raw = 0;
let gzip = 0;
for (const file of sizes) {
  console.log(`  ${String(file.raw).padStart(8)} ${String(file.gzip).padStart(8)}  ${file.path}`);
  raw += file.raw;
  gzip += file.gzip;
}
console.log(`  ${String(raw).padStart(8)} ${String(gzip).padStart(8)}  in all (goal: ≤ 200 KB gzip)\n`);

const rows = [
  ["tick period, median / p99 (ms)", "40 ± 0.5 / ≤ 45",
    (r) => `${round(r.play.median, 2)} / ${round(r.play.p99, 2)} (max ${round(r.play.max, 1)})`],
  ["ticks a second over " + seconds.play + " s of play", "25 within 1 %",
    (r) => `${round(r.play.ticksPerSecond, 2)} (${r.play.ticks} ticks, ${r.play.skipped} not written alone, ${r.play.runs} runs)`],
  ["share of ticks shown", "all, where the engine draws that fast",
    (r) => `${percent(r.play.shownShare)} (${r.play.frames} frames)`],
  ["sleep timers late, median / p99 (ms)", "report",
    (r) => `${ms(r.play.timerMedian)} / ${ms(r.play.timerP99)} (${r.play.timers} timers)`],
  ["browser CPU, playing", "report", (r) => percent(r.play.cpu)],
  ["browser CPU, on the title", "≤ a blank page + 2 %", (r) => percent(r.idle.title)],
  ["browser CPU, a blank page", "(for scale)", (r) => percent(r.idle.blank)],
  ["navigation to the title, median / slowest (ms)", "≤ 1000",
    (r) => `${round(quantile(r.loads.times, 0.5), 0)} / ${round(r.loads.times[r.loads.times.length - 1], 0)} (${r.loads.times.length} loads)`],
  ["offline reload to the title (ms)", "report",
    (r) => (r.offline.none ? `n/a: ${r.offline.none}` : `${round(r.offline.ms, 0)}`)],
  ["processor slowed 4x: ticks a second; screen behind (ticks)", "pace unchanged; ≤ 2",
    (r) => (r.slow ? `${round(r.slow.ticksPerSecond, 2)}; at most ${r.slow.lagMax} (p99 ${r.slow.lagP99}) over ${r.slow.frames} frames`
      : "n/a: no processor throttling")],
];
console.log(`| measure | goal | ${results.map((r) => r.version).join(" | ")} |`);
console.log(`|---|---|${results.map(() => "---|").join("")}`);
for (const [name, goal, cell] of rows) console.log(`| ${name} | ${goal} | ${results.map(cell).join(" | ")} |`);
const tables = [
  { title: "The page in each engine", columns: ["measure", "goal", ...results.map((r) => r.version)],
    rows: rows.map(([name, goal, cell]) => [name, goal, ...results.map(cell)]) },
  { title: "Files the page loads, gzip -9 as a server would compress them", columns: ["raw", "gzip", "file"],
    rows: [...sizes.map((f) => [f.raw, f.gzip, f.path]), [raw, gzip, "in all (goal: ≤ 200 KB gzip)"]] },
];
const notes = [];

for (const r of results.filter((r) => r.memory)) {
  const span = seconds.memory >= 60 ? `${seconds.memory / 60} min` : `${seconds.memory} s`;
  console.log(`\n${r.version}, memory over ${span} of play (goal: no growth after the first minute): ${memoryRow(r.memory)}`);
  notes.push(`${r.version}, memory over ${span} of play (goal: no growth after the first minute): ${memoryRow(r.memory)}`);
  console.log("JavaScript heap after a collection, and DOM nodes:");
  for (const s of r.memory) console.log(`  ${String(s.at).padStart(4)} s  ${String(s.heap).padStart(9)} bytes  ${s.nodes} nodes`);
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

const reportPath = option("--report");
if (reportPath) {
  const figures = { raw, gzip, files: sizes, engines: results };
  writeFileSync(reportPath, JSON.stringify({ figures, tables, notes }));
}
