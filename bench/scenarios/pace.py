"""pace: the game in a pseudo-terminal, as a player and the terminal see
it: the pace of the ticks, the CPU time spent, what is written per tick and
the memory held; the console alone at the game's pace just before and after
(the yardstick); and the game on thin lines beside a fast one. With
--compare, the games given side by side instead, each on a fast line of its
own: ticks a second and the processor time a tick.

Everything comes from the kernel's own accounting of the game's process:
/proc/PID/schedstat for CPU time (nanoseconds), /proc/PID/io for the write
calls and bytes (syscw, wchar), /proc/PID/status for the peak resident memory
(VmHWM). The tick period is the time between consecutive status lines as
they arrive on the terminal."""

import os
import select
import signal
import statistics
import time

from rig.procs import cpu_ns, io_counts, peak_memory_kib, percentile, read_calls, read_proc, run_delay_ns
from rig.report import say
from rig.screen import COLUMNS, FIELD_HEIGHT, FIELD_WIDTH, ROWS, SPEED_STEP, STATUS, PtyProgram, should_jump

SUMMARY = "the game in a pty: tick pace, CPU, bytes a tick, memory; thin lines; --compare GAME..."

# Targets on an otherwise idle machine.
TARGETS = {
    "median": (40.0, 41.0),  # ms
    "p99": 43.0,  # ms, below
    "writes": 1,  # exactly, every tick of play
    "cpu_play": 0.5,  # % of a core, below
    "cpu_wait": 0.05,  # % of a core, below
    "memory": 4 * 1024,  # KiB, below
    "bytes_mean": 100,  # per tick of play, at most
    "bytes_p99": 350,  # at most
    "thin_pace": 0.95,  # of the fast line's tick rate, at least
    "thin_lag": 0.25,  # seconds of the line, at most
}
THIN_RATES = (3840, 1920)  # bytes a second: 38,400 and 19,200 baud


class Game(PtyProgram):
    """The game in a pseudo-terminal, and what it has drawn so far. A reader
    with a rate takes at most that many bytes a second, as a slow line
    would deliver them."""

    def __init__(self, path, rate=None):
        super().__init__([path], ROWS, COLUMNS)
        self.rate = rate
        self.credit = 0.0
        self.credit_time = time.monotonic()
        self.status_text = None  # the status line as last seen
        self.frame = None  # the lines of the playfield at the last status line
        self.new_frame = False
        self.over_seen = None  # when the unanswered game-over screen was first seen
        self.statuses = []  # (arrival time, speed, score, run number)
        # The same, only from reads that ended where a frame of play ends
        # (the cursor at the start of the status line): no half-read ones.
        self.whole_statuses = []
        self.presses = []  # times keys were sent
        # At each status line: (arrival time, write calls, bytes written,
        # the game's and the harness's time waiting for a CPU).
        self.samples = []

    @property
    def runs(self):
        """Whole screens seen: one per title, run start and game over."""
        return self.terminal.erases

    def budget(self):
        """Bytes the line may deliver now."""
        if self.rate is None:
            return 65536
        now = time.monotonic()
        # A line that has had nothing to send does not save up for later,
        # beyond a few hundredths of a second of reading late.
        self.credit = min(self.credit + (now - self.credit_time) * self.rate, self.rate * 0.05)
        self.credit_time = now
        return int(self.credit)

    def pump(self, timeout):
        """Reads what has arrived, waiting up to timeout seconds for it."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        return self.read_ready()

    def read_ready(self):
        budget = self.budget()
        if budget <= 0:
            return False
        try:
            data = os.read(self.fd, budget)
        except OSError:
            data = b""
        if not data:
            raise RuntimeError("the game closed the terminal")
        if self.rate is not None:
            self.credit -= len(data)
        self.feed(data.decode("latin-1"), time.monotonic())
        return True

    def feed(self, text, now):
        self.take(text)
        status = self.terminal.line(FIELD_HEIGHT)
        if status == self.status_text:
            return
        self.status_text = status
        m = STATUS.match(status)
        if not m:
            return
        # The changes go out top to bottom: once the status line has changed
        # the frame above it is whole.
        self.frame = [self.terminal.line(r)[:FIELD_WIDTH] for r in range(FIELD_HEIGHT)]
        self.new_frame = True
        self.statuses.append((now, float(m.group(1)), int(m.group(2)), self.runs))
        if self.terminal.row == FIELD_HEIGHT and self.terminal.column == 0:
            self.whole_statuses.append(self.statuses[-1])
        self.samples.append((now,) + io_counts(self.pid) + (run_delay_ns(self.pid), run_delay_ns("self")))

    def wait_for(self, text, deadline_s):
        deadline = time.monotonic() + deadline_s
        while not self.shows(text):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the game did not show {text!r} in {deadline_s} s")
            self.pump(0.01 if self.rate else 0.1)

    def press(self, key=b" "):
        self.presses.append(time.monotonic())
        os.write(self.fd, key)

    def idle(self, seconds):
        """Reads whatever comes for a while without pressing anything."""
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            self.pump(left)

    def unread_seconds(self):
        """How far the screen lags behind the game: the bytes the game has
        written and the line has not yet delivered, in seconds of the line.
        The game is stopped, and what it has handed to the terminal is read
        at once; the terminal's own carriage returns before line feeds are
        not counted. The game goes on afterwards."""
        os.kill(self.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 5
        while read_proc(self.pid, "stat").rsplit(")", 1)[1].split()[0] != "T":
            if time.monotonic() > deadline:
                raise RuntimeError("the game did not stop")
            time.sleep(0.001)
        unread = 0
        while select.select([self.fd], [], [], 0.2)[0]:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                break
            if not data:
                break
            unread += len(data) - data.count(b"\n")
        os.kill(self.pid, signal.SIGCONT)
        return unread / self.rate

    def end(self):
        """Ends the game; returns its peak resident memory in KiB, or None
        when it had already gone."""
        try:
            memory = peak_memory_kib(self.pid)
            os.kill(self.pid, signal.SIGTERM)
        except (OSError, RuntimeError):
            memory = None
        os.close(self.fd)
        os.waitpid(self.pid, 0)
        return memory


def play_step(game, answered):
    """Answers what the game shows now: a key for the game-over screen, once
    its half-second hold (which drops keys) is over, or a jump. Returns the
    screen last answered, counted by whole screens, and whether a game-over
    screen was seen for the first time."""
    if game.runs != answered and game.shows("Press any key to try again."):
        now = time.monotonic()
        first = game.over_seen is None
        if first:
            game.over_seen = now
        if now - game.over_seen >= 0.6:
            game.over_seen = None
            game.press()
            return game.runs, first
        return answered, first
    if game.new_frame:
        game.new_frame = False
        speed = game.statuses[-1][1] if game.statuses else 30.0
        if should_jump(game.frame, speed):
            game.press()
    return answered, False


def play(game, seconds):
    """Plays until seconds have passed, starting a new run after a hit."""
    end = time.monotonic() + seconds
    deaths = 0
    answered = game.runs
    while time.monotonic() < end:
        game.pump(0.1)
        answered, died = play_step(game, answered)
        deaths += died
    return deaths


def measure(path, title_s, play_s, over_s):
    game = Game(path)
    try:
        # The title screen: the game waits for a key.
        game.wait_for("Press any key to start.", 10)
        game.idle(0.2)
        cpu0, t0 = cpu_ns(game.pid), time.monotonic()
        game.idle(title_s)
        cpu_title = (cpu_ns(game.pid) - cpu0) / ((time.monotonic() - t0) * 1e9) * 100

        # Play, with the first half second left out as the start.
        game.press()
        deaths = play(game, 0.5)
        first = len(game.statuses)
        cpu0, t0 = cpu_ns(game.pid), time.monotonic()
        deaths += play(game, play_s)
        cpu_play = (cpu_ns(game.pid) - cpu0) / ((time.monotonic() - t0) * 1e9) * 100
        last = len(game.statuses)

        # Stand still until a pole hits, then wait on the game-over screen.
        game.screen = ""
        game.wait_for("Press any key to try again.", 60)
        game.idle(0.2)
        cpu0, t0 = cpu_ns(game.pid), time.monotonic()
        game.idle(over_s)
        cpu_over = (cpu_ns(game.pid) - cpu0) / ((time.monotonic() - t0) * 1e9) * 100
    except BaseException:
        game.end()
        raise
    memory = game.end()
    if memory is None:
        raise RuntimeError("the game ended before it was measured")

    statuses = game.statuses[first:last]
    samples = game.samples[first:last]
    periods, writes, written = [], [], []
    merged = 0
    slow, slow_with_key, slow_queued, slow_game_queued = 0, 0, 0, 0
    for i in range(1, len(statuses)):
        if statuses[i][3] != statuses[i - 1][3]:
            continue  # a game-over screen lies between them
        # Ticks that arrived in one read show as one change of the status
        # line: their count is in the speed.
        ticks = round((statuses[i][1] - statuses[i - 1][1]) / SPEED_STEP)
        if ticks != 1:
            merged += 1
            continue
        begin, end = statuses[i - 1][0], statuses[i][0]
        periods.append((end - begin) * 1000)
        writes.append(samples[i][1] - samples[i - 1][1])
        written.append(samples[i][2] - samples[i - 1][2])
        if periods[-1] >= TARGETS["p99"]:
            slow += 1
            slow_with_key += any(begin - 0.040 <= t < end for t in game.presses)
            # Late because the game or this harness sat waiting for a CPU.
            game_queued = samples[i][3] - samples[i - 1][3] >= 1e6
            harness_queued = samples[i][4] - samples[i - 1][4] >= 1e6
            slow_queued += game_queued or harness_queued
            slow_game_queued += game_queued
    if len(periods) < 10:
        raise RuntimeError(f"only {len(periods)} ticks of play seen")
    return {
        "ticks": len(periods),
        "deaths": deaths,
        "score": max(s[2] for s in statuses),
        "speed": max(s[1] for s in statuses),
        "median": statistics.median(periods),
        "p90": percentile(periods, 90),
        "p99": percentile(periods, 99),
        "max": max(periods),
        "rate": 1000 * len(periods) / sum(periods),
        "writes_min": min(writes),
        "writes_max": max(writes),
        "writes_mean": sum(writes) / len(writes),
        "bytes_min": min(written),
        "bytes_max": max(written),
        "bytes_mean": sum(written) / len(written),
        "bytes_p99": percentile(written, 99),
        "merged": merged,
        "slow": slow,
        "slow_with_key": slow_with_key,
        "slow_queued": slow_queued,
        "slow_game_queued": slow_game_queued,
        "cpu_play": cpu_play,
        "cpu_title": cpu_title,
        "cpu_over": cpu_over,
        "memory": memory,
    }


def pump_all(games, timeout):
    """Reads what has arrived on every line, each within its rate."""
    ready_to_read = [g for g in games if g.rate is None or g.budget() > 0]
    ready, _, _ = select.select([g.fd for g in ready_to_read], [], [], timeout)
    for g in ready_to_read:
        if g.fd in ready:
            g.read_ready()


class Together:
    """Games played at once by the same player, each from its own screen:
    started from their titles together, then run_for(seconds) at a time,
    with the hits of each since reset()."""

    def __init__(self, games):
        self.games = games
        deadline = time.monotonic() + 15
        while not all(g.shows("Press any key to start.") for g in games):
            if time.monotonic() > deadline:
                raise RuntimeError("the title did not come on every line")
            pump_all(games, 0.005)
        for g in games:
            g.press()
        self.answered = [g.runs for g in games]
        self.reset()

    def reset(self):
        self.deaths = [0] * len(self.games)

    def run_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pump_all(self.games, 0.005)
            for k, g in enumerate(self.games):
                self.answered[k], died = play_step(g, self.answered[k])
                self.deaths[k] += died


def thin_lines(path, warmup_s, play_s):
    """The game on a fast line and, in the same run, on lines whose reader
    takes at most THIN_RATES bytes a second, each played by the same simple
    player from its own screen. Returns each line's tick rate as its screen
    shows it (see screen_tick_rate), as a ratio of the fast line's, the lag
    at the end and the hits."""
    games = [Game(path)] + [Game(path, rate) for rate in THIN_RATES]
    try:
        together = Together(games)
        together.run_for(warmup_s)
        together.reset()
        t0 = time.monotonic()
        together.run_for(play_s)
        t1 = time.monotonic()
        elapsed = t1 - t0
        lags = [g.unread_seconds() for g in games[1:]]
    finally:
        for g in games:
            g.end()
    deaths = together.deaths
    rates = [screen_tick_rate(g.whole_statuses, t0, t1) for g in games]
    return {
        "fast_rate": rates[0],
        "fast_deaths": deaths[0],
        "lines": [{"bytes_s": rate, "rate": rates[k + 1], "pace": rates[k + 1] / rates[0],
                   "lag": lags[k], "deaths": deaths[k + 1]} for k, rate in enumerate(THIN_RATES)],
        "seconds": elapsed,
    }


def compare(paths, warmup_s, play_s):
    """The games played at once by the same player, each on a fast line of
    its own, so that the machine's load is the same for all: for each, the
    ticks a second its screen shows over play_s after warmup_s, and the
    processor time its process took a tick (/proc/PID/schedstat), with the
    write and read calls a tick (/proc/PID/io: syscw, syscr; the waits,
    select or sleep, are not counted there)."""
    games = [Game(path) for path in paths]
    try:
        together = Together(games)
        together.run_for(warmup_s)
        together.reset()
        before = [(cpu_ns(g.pid), io_counts(g.pid)[0], read_calls(g.pid)) for g in games]
        t0 = time.monotonic()
        together.run_for(play_s)
        t1 = time.monotonic()
        after = [(cpu_ns(g.pid), io_counts(g.pid)[0], read_calls(g.pid)) for g in games]
    finally:
        for g in games:
            g.end()
    results = []
    for k, g in enumerate(games):
        rate = screen_tick_rate(g.whole_statuses, t0, t1)
        ticks = rate * (t1 - t0)
        cpu = after[k][0] - before[k][0]
        results.append({"game": paths[k], "rate": rate, "ticks": ticks, "deaths": together.deaths[k],
                        "cpu_tick_us": cpu / 1e3 / ticks if ticks else 0.0,
                        "cpu_core": cpu / ((t1 - t0) * 1e9) * 100,
                        "writes": (after[k][1] - before[k][1]) / ticks if ticks else 0.0,
                        "reads": (after[k][2] - before[k][2]) / ticks if ticks else 0.0})
    return {"seconds": t1 - t0, "games": results}


def screen_tick_rate(statuses, t0, t1):
    """Ticks a second as a screen shows them: the speed on the status line
    rises by SPEED_STEP a tick, so the ticks of a run are the speed gained
    from its first status line to its last between t0 and t1, over the time
    between their arrivals. The game skips frames a slow terminal has no
    time for (its write calls are no longer its ticks), and a line that
    holds the game back shows fewer ticks. Only status lines from reads that
    ended where a frame ends are given: a read cut short may show new digits
    before old ones."""
    runs = {}
    for t, speed, _, run in statuses:
        if t0 <= t <= t1:
            runs.setdefault(run, []).append((t, speed))
    ticks = elapsed = 0.0
    for seen in runs.values():
        ticks += (seen[-1][1] - seen[0][1]) / SPEED_STEP
        elapsed += seen[-1][0] - seen[0][0]
    return ticks / elapsed if elapsed else 0.0


def tick_periods(statuses):
    """Milliseconds between consecutive status lines of the same run."""
    return [(b[0] - a[0]) * 1000 for a, b in zip(statuses, statuses[1:]) if a[3] == b[3]]


def console_alone(path, seconds):
    """The tick periods of the console alone at the game's pace, with no game
    behind it: what this machine and its terminal give just now."""
    game = Game(path)
    try:
        game.idle(0.5 + seconds)
    finally:
        game.end()
    start = game.statuses[0][0] + 0.5
    return tick_periods([s for s in game.statuses if s[0] >= start])


def mark(ok):
    return "yes" if ok else "NO"


def add_arguments(parser):
    parser.add_argument("--game", help="the game (default: polejump in the build folder)")
    parser.add_argument("--pacer", help="the console alone (default: bench/polejump_pacer in the build folder)")
    parser.add_argument("--play", type=float, help="seconds of play (default 40, quick 3; compare 60)")
    parser.add_argument("--compare", nargs="+", metavar="GAME", help="only compare these games, side by side")


def run(args, report):
    if args.compare:
        for path in args.compare:
            if not os.access(path, os.X_OK):
                raise SystemExit(f"{path} not found")
        c = compare(args.compare, 1 if args.quick else 3, args.play or (3 if args.quick else 60))
        report.figures = {"seconds": c["seconds"], "games": c["games"]}
        report.table(f"The games side by side, played at once for {c['seconds']:.0f} s, each on a fast line",
                     ["game", "ticks a second", "CPU a tick", "CPU, play", "writes a tick", "reads a tick", "hits"],
                     [[r["game"], f"{r['rate']:.3f}", f"{r['cpu_tick_us']:.1f} us", f"{r['cpu_core']:.3f} % a core",
                       f"{r['writes']:.3f}", f"{r['reads']:.3f}", r["deaths"]] for r in c["games"]])
        return

    game = args.game or os.path.join(args.build, "polejump")
    pacer = args.pacer or os.path.join(args.build, "bench", "polejump_pacer")
    if not os.access(game, os.X_OK):
        raise SystemExit(f"{game} not found: build it first: cmake -S . -B build -DPOLEJUMP_BENCH=ON && "
                         "cmake --build build -j 4")
    title_s, play_s, over_s = (1, 3, 1) if args.quick else (5, 40, 5)
    if args.play:
        play_s = args.play

    # The yardstick runs just before and just after the game, as the load
    # on a shared machine comes and goes.
    before = after = None
    alone_s = 2 if args.quick else 10
    if os.access(pacer, os.X_OK):
        say("the console alone")
        before = console_alone(pacer, alone_s)
    say("the game")
    m = measure(game, title_s, play_s, over_s)
    if before:
        say("the console alone")
        after = console_alone(pacer, alone_s)
    say("thin lines")
    thin = thin_lines(game, 1 if args.quick else 3, 3 if args.quick else 30)
    t = TARGETS
    rows = [
        ("tick period, median", f"{m['median']:.2f} ms", "40-41 ms",
         t["median"][0] <= m["median"] <= t["median"][1]),
        ("tick period, p90", f"{m['p90']:.2f} ms", "", None),
        ("tick period, p99", f"{m['p99']:.2f} ms", "< 43 ms", m["p99"] < t["p99"]),
        ("tick period, max", f"{m['max']:.2f} ms", "", None),
        ("ticks per second", f"{m['rate']:.2f}", "25", None),
        ("write calls per tick", f"{m['writes_mean']:.3f} (min {m['writes_min']}, max {m['writes_max']})",
         "exactly 1", m["writes_min"] == m["writes_max"] == t["writes"]),
        ("bytes written per tick, mean", f"{m['bytes_mean']:.1f} (min {m['bytes_min']}, max {m['bytes_max']})",
         "<= 100", m["bytes_mean"] <= t["bytes_mean"]),
        ("bytes written per tick, p99", f"{m['bytes_p99']}", "<= 350", m["bytes_p99"] <= t["bytes_p99"]),
        ("status lines arriving merged, left out", f"{m['merged']}", "", None),
        ("CPU, play", f"{m['cpu_play']:.3f} % of a core", "< 0.5 %", m["cpu_play"] < t["cpu_play"]),
        ("CPU, title screen", f"{m['cpu_title']:.4f} % of a core", "< 0.05 %", m["cpu_title"] < t["cpu_wait"]),
        ("CPU, game-over screen", f"{m['cpu_over']:.4f} % of a core", "< 0.05 %", m["cpu_over"] < t["cpu_wait"]),
        ("peak resident memory", f"{m['memory']} KiB", "< 4096 KiB", m["memory"] < t["memory"]),
    ]
    report.figures = dict(m)
    report.figures["thin"] = thin
    report.table(f"polejump in an {COLUMNS}x{ROWS} pseudo-terminal", ["measure", "result", "target", "met"],
                 [[label, value, target, "" if ok is None else mark(ok)] for label, value, target, ok in rows])
    report.note(f"{m['ticks']} ticks of play, best score {m['score']}, top speed {m['speed']:.1f} km/h, "
                f"{m['deaths']} hits while playing; {m['slow']} ticks of {TARGETS['p99']:.0f} ms or more, "
                f"{m['slow_with_key']} of them with a key sent, {m['slow_queued']} with 1 ms or more waiting for a "
                f"CPU ({m['slow_game_queued']} the game itself)")
    for when, periods in [("before", before), ("after", after)]:
        if periods:
            alone = {"median": statistics.median(periods), "p90": percentile(periods, 90),
                     "p99": percentile(periods, 99), "max": max(periods), "ticks": len(periods)}
            report.figures[f"alone_{when}"] = alone
            report.note(f"The console alone at the same pace, just {when}: median {alone['median']:.2f} ms, "
                        f"p90 {alone['p90']:.2f} ms, p99 {alone['p99']:.2f} ms, "
                        f"max {alone['max']:.2f} ms over {alone['ticks']} ticks")
    lines = []
    for line in thin["lines"]:
        baud = line["bytes_s"] * 10
        stretch = line["bytes_s"] < THIN_RATES[0]
        ok = line["pace"] >= t["thin_pace"] and line["lag"] <= t["thin_lag"]
        met = (mark(ok) + (" (stretch)" if stretch else "")) if ok or not stretch else "no (stretch)"
        lines.append([f"{line['bytes_s']:,} bytes/s ({baud:,} baud)", f"{line['rate']:.2f}", f"{line['pace']:.3f}",
                      f"{line['lag']:.3f} s", line["deaths"], met])
    report.table(f"Thin lines: the game played for {thin['seconds']:.0f} s on each line at once, after a start; "
                 f"the fast line ran {thin['fast_rate']:.2f} ticks a second, {thin['fast_deaths']} hits",
                 ["line", "ticks a second", "of the fast line", "lag at the end", "hits", "met"], lines)
    report.note(f"(thin line targets: at least {t['thin_pace']} of the fast line's pace, a lag of at most "
                f"{t['thin_lag']} s)")
