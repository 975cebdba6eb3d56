"""key: the time from a key to the figure rising on the player's screen,
in a local pseudo-terminal, or over a real ssh client and sshd on loopback,
optionally over a line of a given round trip and of a given rate toward the
player (a far link, a slow one, or both).

The player's terminal is the rig's VT terminal, in the pseudo-terminal of
the game or of the ssh client; it answers status requests as every VT
terminal does. The player presses a key when the figure stands on the
ground in what the screen shows (when a pole comes near, and at the latest a
second after landing), and the sample is the time until the screen first
shows the figure off the ground. A key pressed while the screen is behind a
run that has already ended gives no rise: it is counted as lost.

For ssh, a private sshd (Debian's openssh-server) runs on a loopback port
with a host key, a client key and a configuration of its own (the rig's
KeyLogin), whose ForceCommand is the game. With a line (--rtt, --rate), the
rig's Line sits between the game's pseudo-terminal and the terminal, or, for
ssh, a Relay on loopback TCP between the client and sshd; --link netns puts
the client and sshd in network namespaces of their own joined through a
delayed link (the rig's FarNetwork)."""

import os
import re
import select
import shutil
import socket
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from rig.line import Line, Relay
from rig.netns import FarNetwork, far_network_possible
from rig.procs import percentile
from rig.report import say
from rig.screen import COLUMNS, FIELD_HEIGHT, FIELD_WIDTH, ROWS, SPEED_STEP, STATUS, PtyProgram, on_ground, \
    should_jump
from rig.sshd import KeyLogin, ssh_possible

SUMMARY = "key to screen in a pty or over ssh, optionally over a line of --rtt and --rate"


class Player(PtyProgram):
    """A command in a pseudo-terminal of rows by columns (0 by 0: a size the
    terminal does not tell, as a serial line's), read as fast as it comes by
    the harness's terminal, which answers status requests. With a line
    (round trip, rate), the terminal reads the pseudo-terminal through a
    Line instead of directly."""

    def __init__(self, argv, rows=ROWS, columns=COLUMNS, line=None):
        super().__init__(argv, rows, columns)
        self.line = self.meter = None
        self.ends = []
        if line is not None:
            ours, theirs = socket.socketpair()
            self.ends = [ours, theirs]
            self.line = self.meter = Line(theirs, self.pty, *line)
            self.fd = ours.fileno()
        self.status_text = None
        self.frame = None
        self.new_frame = False
        self.statuses = []  # (time, speed, run)
        self.bytes = 0
        self.last_data = time.monotonic()

    def pump(self, timeout):
        if not select.select([self.fd], [], [], timeout)[0]:
            return
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            raise RuntimeError("the terminal was closed")
        self.bytes += len(data)
        now = time.monotonic()
        self.last_data = now
        self.take(data.decode("latin-1"))
        status = self.terminal.line(FIELD_HEIGHT)
        # A flush of play leaves the cursor at the start of the status line
        # (where the game's output left it, after the frame); the plain
        # stream (a terminal the game does not model) leaves it just after
        # the status line's last character, a space. A read that stops
        # anywhere else may hold half a status line (new digits before old
        # ones) and is not taken for a tick.
        row, column = self.terminal.row, self.terminal.column
        complete = row == FIELD_HEIGHT and column in (0, len(status.rstrip()) + 1)
        if complete and status != self.status_text:
            self.status_text = status
            m = STATUS.match(status)
            if m:
                self.statuses.append((now, float(m.group(1)), self.terminal.erases))
        frame = [self.terminal.line(r)[:FIELD_WIDTH] for r in range(FIELD_HEIGHT)]
        if frame != self.frame:
            self.frame = frame
            self.new_frame = True

    def press(self, key=b" "):
        os.write(self.fd, key)

    def line_bytes(self):
        """Bytes carried toward the player: by the meter, a Line or Relay,
        where there is one, else what the terminal read."""
        return self.meter.bytes if self.meter else self.bytes

    def end(self):
        if self.line:
            self.line.stop()
        try:
            os.kill(self.pid, signal.SIGHUP)
        except OSError:
            pass
        for end in self.ends:
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        # A game blocked in a write to a line that no longer reads ends at
        # the hang-up; anything still there after two seconds is killed.
        deadline = time.monotonic() + 2
        while os.waitpid(self.pid, os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                break
            time.sleep(0.01)
        if self.line:
            # The game has gone: the line's threads find the end of the
            # pseudo-terminal and of the socket, and stop before their
            # descriptors are closed (and their numbers taken again).
            self.line.join(2)
        for end in self.ends:
            end.close()
        os.close(self.pty)


def playing(player):
    return bool(player.statuses) and player.statuses[-1][2] == player.terminal.erases and \
        STATUS.match(player.terminal.line(FIELD_HEIGHT)) is not None


def measure(player, seconds, rtt=0.0):
    """Plays for seconds from the title on. rtt is the line's round trip,
    which the player learns to jump ahead by. Returns the keys' samples
    (time pressed, seconds to the rise), the keys lost, the world's ticks a
    second and the frames shown a second as the screen shows them, the
    bytes carried toward the player and the stalls."""
    samples = []  # (time pressed, seconds to the rise)
    lost = 0
    pending = None  # (time pressed, whole screens seen then)
    landed = None
    over_seen = None
    answered = None
    deadline = time.monotonic() + 30
    while not player.shows("Press any key to start."):
        if time.monotonic() > deadline:
            raise RuntimeError("no title")
        player.pump(0.05)
    start = time.monotonic()
    bytes_before = player.line_bytes()
    player.press()
    end = start + seconds
    stalls = 0
    while time.monotonic() < end:
        player.pump(0.01)
        now = time.monotonic()
        if now - player.last_data > 10:
            # Nothing for ten seconds: say what the screen shows, and press a
            # key so that the run goes on.
            stalls += 1
            print(f"stall at {now - start:.1f} s:\n{player.terminal.text()}", file=sys.stderr)
            player.last_data = now
            player.press()
            pending = None
        if player.shows("Press any key to try again.") and answered != player.terminal.erases:
            if pending is not None:
                lost += 1
                pending = None
            over_seen = over_seen or now
            if now - over_seen >= 0.6:
                player.press()
                answered, over_seen = player.terminal.erases, None
            continue
        if not player.new_frame or player.frame is None or not playing(player):
            continue
        player.new_frame = False
        grounded = on_ground(player.frame)
        if pending is not None:
            if not grounded:
                samples.append((pending[0] - start, now - pending[0]))
                pending, landed = None, None
            elif now - pending[0] > 120:
                lost += 1
                pending = None
            continue
        if not grounded:
            continue
        landed = landed or now
        speed = player.statuses[-1][1]
        if should_jump(player.frame, speed, rtt * 25) or now - landed >= 1.0:
            player.press()
            pending = (now, player.terminal.erases)
    bytes_carried = player.line_bytes() - bytes_before
    ticks, frames, elapsed = pace_on_screen(player.statuses, start)
    if stalls:
        print(f"{stalls} stalls", file=sys.stderr)
    return {"samples": samples, "lost": lost, "ticks": ticks, "frames": frames, "seconds": elapsed,
            "bytes": bytes_carried, "stalls": stalls,
            "statuses": sum(1 for st in player.statuses if st[0] >= start)}


def pace_on_screen(statuses, start, settle=2.0):
    """The world's ticks and the frames shown on the player's screen, and
    the time they took: for each run, the speed gained from its first
    status line to its last (a tick adds SPEED_STEP) and the distinct
    status lines after the first, over the time between the two (the
    game-over screens in between are left out). A status line is taken
    from whole frames only, so the ticks hold however the line bunches the
    frames. The first settle seconds of each run are left out: a run starts
    with a whole screen, which on a thin line comes a second or more late,
    and the frames after it catch up (counted from there, a thin line
    seemed to show more than 25 ticks a second)."""
    runs = {}
    for t, speed, r in statuses:
        if t >= start:
            runs.setdefault(r, []).append((t, speed))
    ticks = frames = elapsed = 0.0
    for seen in runs.values():
        seen = [s for s in seen if s[0] >= seen[0][0] + settle]
        if len(seen) < 2:
            continue
        ticks += (seen[-1][1] - seen[0][1]) / SPEED_STEP
        frames += len(seen) - 1
        elapsed += seen[-1][0] - seen[0][0]
    return ticks, frames, elapsed


class WriteTracer:
    """The game's write calls, each with how long it took (strace -T,
    attached to the running game). finish gives the longest, up to the
    moment it is called: a write still blocked then counts until then, and
    what the game writes on its way out is not counted."""

    def __init__(self, pid):
        self.dir = tempfile.mkdtemp(prefix="polejump-trace-")
        self.out = os.path.join(self.dir, "trace")
        log = os.path.join(self.dir, "log")
        with open(log, "w") as err:
            self.process = subprocess.Popen(
                ["strace", "-T", "-ttt", "-s", "0", "-e", "trace=write,writev", "-o", self.out, "-p", str(pid)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 10
        while "attached" not in open(log).read():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"strace did not attach: {open(log).read().strip()}")
            time.sleep(0.02)
        self.stopped = None

    def stop(self):
        self.stopped = time.time()

    def finish(self):
        """After the game has ended: (the longest write in seconds, the
        write calls), up to stop."""
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        longest, calls = 0.0, 0
        with open(self.out) as f:
            for text in f:
                m = re.match(r"([0-9.]+) (write|writev)\(.*?(?:<([0-9.]+)>)?$", text.rstrip())
                if not m or float(m.group(1)) > self.stopped:
                    continue
                began = float(m.group(1))
                took = float(m.group(3)) if m.group(3) else self.stopped - began
                longest = max(longest, min(took, self.stopped - began))
                calls += 1
        shutil.rmtree(self.dir, ignore_errors=True)
        return longest, calls


def run_cell(cell):
    """One measure: the game cell["game"] on cell["link"] ("pty", "ssh" or
    "netns": ssh through FarNetwork)
    over a line of cell["rtt"] seconds' round trip and cell["rate"] bytes a
    second (None: ample), in a terminal of cell["rows"] by cell["columns"],
    for cell["seconds"]; its writes traced where cell["trace"]. Returns the
    cell with its figures added, or with "error"."""
    result = dict(cell)
    host = sshd = relay = player = tracer = network = None
    try:
        line = (cell["rtt"], cell["rate"]) if cell.get("line", True) else None
        if cell["link"] == "pty":
            player = Player([os.path.abspath(cell["game"])], cell["rows"], cell["columns"], line)
        elif cell["link"] == "netns":
            network = FarNetwork(cell["rtt"], cell["rate"])
            host = KeyLogin(cell["game"])
            sshd = host.server(FarNetwork.SERVER, ("ip", "netns", "exec", network.server)).start()
            player = Player(["ip", "netns", "exec", network.client, *host.client(sshd.port, FarNetwork.SERVER)],
                            cell["rows"], cell["columns"])
            player.meter = network
        else:
            host = KeyLogin(cell["game"])
            sshd = host.server().start()
            port = sshd.port
            if line is not None:
                relay = Relay(sshd.port, cell["rate"], cell["rtt"])
                port = relay.port
            player = Player(host.client(port), cell["rows"], cell["columns"])
            player.meter = relay
        if cell.get("trace"):
            try:
                tracer = WriteTracer(player.pid)
            except RuntimeError as e:  # not allowed to trace here: no figure
                result["trace_error"] = str(e)
        m = measure(player, cell["seconds"], cell["rtt"])
        if tracer:
            tracer.stop()
        player.end()
        player = None
        if tracer:
            result["blocked"], result["writes"] = tracer.finish()
        beyond = [(t, s - cell["rtt"]) for t, s in m["samples"]]
        result.update({
            "summary": summarize(beyond),
            "minute_medians": minute_medians(beyond, cell["seconds"]),
            "lost": m["lost"],
            "stalls": m["stalls"],
            "statuses": m["statuses"],
            "ticks_s": m["ticks"] / m["seconds"] if m["seconds"] else 0.0,
            "frames_s": m["frames"] / m["seconds"] if m["seconds"] else 0.0,
            "bytes_s": m["bytes"] / cell["seconds"],
        })
    except Exception as e:  # reported beside the others, not fatal to the rest
        result["error"] = f"{type(e).__name__}: {e}"
    finally:
        if player:
            player.end()
        if relay:
            relay.close()
        if sshd:
            sshd.stop()
        if host:
            host.stop()
        if network:
            network.close()
    return result


def minute_medians(samples, seconds):
    medians = []
    for m in range(int(seconds // 60) + 1):
        part = summarize([s for s in samples if m * 60 <= s[0] < (m + 1) * 60])
        if part:
            medians.append(round(part["median"], 3))
    return medians


def summarize(samples):
    if not samples:
        return None
    values = sorted(s for _, s in samples)
    return {"count": len(values), "median": statistics.median(values),
            "p90": percentile(values, 90), "max": values[-1]}


def games_given(values):
    """--game PATH or LABEL=PATH: [(label, path)]."""
    games = []
    for value in values:
        label, _, path = value.rpartition("=")
        games.append((label or path, path))
    for _, path in games:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} not found: build it first (cmake --build build)")
    return games


def add_arguments(parser):
    parser.add_argument("--game", nargs="+", metavar="[LABEL=]PATH",
                        help="the game, or several one after the other (default: polejump in the build folder)")
    parser.add_argument("--link", choices=("pty", "ssh", "netns"), default="pty",
                        help="netns: ssh through a delayed link between network namespaces")
    parser.add_argument("--rate", type=int, default=None, help="bytes a second toward the player")
    parser.add_argument("--rtt", type=float, default=None, help="the line's round trip, in milliseconds")
    parser.add_argument("--seconds", type=float, help="of play for each (default 300; quick 6)")


def run(args, report):
    games = games_given(args.game or [os.path.join(args.build, "polejump")])
    links = [("pty", None), ("ssh", None)] if args.quick else [(args.link, args.rate)]
    seconds = args.seconds or (6 if args.quick else 300)
    rtt = (args.rtt or 0) / 1000
    results, rows = [], []
    for label, path in games:
        for link, rate in links:
            if link == "ssh" and shutil.which("sshd") is None and not os.path.exists("/usr/sbin/sshd"):
                report.note("ssh: skipped, no sshd (Debian's openssh-server)")
                continue
            if link == "netns" and not (ssh_possible() and far_network_possible()):
                raise SystemExit("netns needs root, ip, Debian's openssh-server, vde-switch and vde-wirefilter")
            cell = {"label": label, "game": path, "link": link, "rtt": rtt, "rate": rate,
                    "rows": ROWS, "columns": COLUMNS, "seconds": seconds,
                    "line": rate is not None or args.rtt is not None or link == "netns"}
            say(f"{label}, {link}")
            r = run_cell(cell)
            if "error" in r:
                raise SystemExit(f"{label}, {link}: {r['error']}")
            name = (f"{label}: " if len(games) > 1 else "") + link + \
                ("" if args.rtt is None else f", RTT {args.rtt:.0f} ms") + \
                ("" if rate is None else f" at {rate:,} bytes/s")
            r["name"] = name
            results.append(r)
            s = r["summary"]
            rows.append([name, s["count"] if s else 0, r["lost"],
                         *([f"{s['median']:.3f}", f"{s['p90']:.3f}", f"{s['max']:.3f}"] if s else ["—"] * 3),
                         f"{r['ticks_s']:.2f}", f"{r['frames_s']:.1f}", f"{r['bytes_s']:.0f}",
                         " ".join(f"{m:.3f}" for m in r["minute_medians"])])
    beyond = " beyond the RTT" if args.rtt else ""
    report.table(f"Key to screen, {seconds:.0f} s of play each",
                 ["link", "keys", "lost", f"median{beyond}, s", "p90, s", "max, s", "pace on screen, ticks/s",
                  "frames shown/s", "bytes/s on the line", "median by minute, s"], rows)
    report.figures = {"cells": [{k: r[k] for k in ("name", "summary", "lost", "ticks_s", "frames_s", "bytes_s",
                                                   "minute_medians")} for r in results]}
    report.details = results
    if args.quick and not all(r["summary"] for r in results):
        report.fail("a link showed no rise")
