"""flood: one player who floods the game with input, beside ordinary
players, over SSH.

Run as root, on the rig's private sshd with the product's recipe (as the
players scenario: Debian's sshd with the project's drop-in and login shell,
a throwaway account). One real `ssh -tt -e none` client, in a tmux window of
its own whose screen is read as its player sees it, gets its standard input
from this scenario, which writes to it as fast as the client takes it:
random bytes (but the three that make the terminal send a signal: Ctrl-C,
Ctrl-\\ and Ctrl-Z, which end or stop the game as they should), with escape
sequences (arrows, a lone ESC, the start of a status answer) and whole
status answers (ESC [ 0 n) among them. Once its game runs,
bench/polejump_ssh_players plays the ordinary players beside it
(--players; 0 for the flooder alone).

Measured over the same stretch, from /proc, for each session on the server
(the game and its two sshd processes: the privileged monitor and the
session's own): processor time, the flooder's against the median ordinary
player's; read calls and bytes read by the flooder's game and its sshd;
what the flooder's client got away; the flooded game's pace, from the speed
on its screen's status line (0.025 km/h a tick), and its memory (VmRSS and
VmHWM) at both ends. The ordinary players' pace is the harness's own.
Take the machine's quiet lock around it where other work shares the machine."""

import json
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

from rig.procs import children_map, comm, cpu_ticks, interrupt_on_signals, proc_fields, tree
from rig.screen import SPEED_STEP, STATUS
from rig.sshd import Host, wait_for_sessions_to_end

SUMMARY = "one player floods its game with input beside ordinary players, over SSH, as root"
SIGNAL_KEYS = {0x03, 0x1c, 0x1a}  # Ctrl-C, Ctrl-\, Ctrl-Z


def flood_block(seed, size=1 << 16):
    """A block of what the flooder sends, over and over."""
    rng = random.Random(seed)
    pieces = [b"\x1b[0n", b"\x1b[A", b"\x1b[B", b"\x1b", b"\x1b[", b"\x1b[0", b"\x1bOP", b"y\n", b" "]
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.3:
            out += rng.choice(pieces)
        else:
            out += bytes(b for b in rng.randbytes(rng.randint(1, 16)) if b not in SIGNAL_KEYS)
    return bytes(out[:size])


def sessions(server):
    """Each game under the server, with the processes of its session: the
    game and its sshd ancestors below the listener."""
    found = {}
    family = children_map()
    listener = server.process.pid
    for pid in tree(listener):
        if comm(pid) != "polejump":
            continue
        chain, up = [pid], family.get(pid)
        while up and up != listener and up != 1:
            chain.append(up)
            up = family.get(up)
        found[pid] = chain
    return found


def snapshot(session_map):
    return {game: {p: cpu_ticks(p) for p in chain} for game, chain in session_map.items()}


def spent(before, after, game, chain):
    """Processor ticks of a session's game and of its sshd processes."""
    before, after = before.get(game, {}), after.get(game, {})
    game_ticks = sshd_ticks = 0
    for i, pid in enumerate(chain):
        a, b = before.get(pid), after.get(pid)
        if a is None or b is None:
            continue
        if i == 0:
            game_ticks += b - a
        else:
            sshd_ticks += b - a
    return game_ticks, sshd_ticks


class Tmux:
    def __init__(self, argv):
        self.folder = tempfile.mkdtemp(prefix="polejump-flood-tmux-")
        self.socket = os.path.join(self.folder, "socket")
        self.run(["new-session", "-d", "-x", "80", "-y", "25"] + argv)

    def run(self, args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + args,
                              capture_output=True, text=True).stdout

    def screen(self):
        return self.run(["capture-pane", "-p"]).split("\n")

    def close(self):
        self.run(["kill-server"])
        shutil.rmtree(self.folder, ignore_errors=True)


def status_speed(screen):
    for line in screen:
        m = STATUS.match(line)
        if m:
            return float(m.group(1))
    return None


class Flooder:
    """An ssh client in tmux whose standard input this script floods."""

    def __init__(self, server, seed):
        self.folder = tempfile.mkdtemp(prefix="polejump-flood-")
        self.fifo = os.path.join(self.folder, "keys")
        os.mkfifo(self.fifo)
        client = server.host.client(server.port)
        command = ["ssh", "-tt", "-e", "none"] + client[1:]
        self.tmux = Tmux(["sh", "-c", 'exec "$@" < "$0"', self.fifo] + command)
        self.block = flood_block(seed)
        self.sent = 0
        self.stop = False
        self.thread = threading.Thread(target=self.write, daemon=True)
        self.thread.start()

    def write(self):
        try:
            with open(self.fifo, "wb", buffering=0) as out:
                view = memoryview(self.block)
                at = 0
                while not self.stop:
                    n = out.write(view[at:at + 4096])
                    self.sent += n
                    at = (at + n) % len(view)
        except OSError:
            pass

    def close(self):
        self.stop = True
        self.tmux.close()
        self.thread.join(timeout=5)
        shutil.rmtree(self.folder, ignore_errors=True)


def add_arguments(parser):
    parser.add_argument("--game", help="the game to serve (default: polejump in the build folder)")
    parser.add_argument("--players", type=int, default=10, help="ordinary players beside the flooder")
    parser.add_argument("--measure", type=float, default=20.0)
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=1)


def run(args, report):
    if args.quick:
        args.players, args.measure, args.warmup = 2, 5.0, 1.0
    if os.geteuid() != 0:
        raise SystemExit("bench/run flood runs as root: it starts sshd and makes a throwaway account")
    harness = os.path.join(args.build, "bench", "polejump_ssh_players")
    game = args.game or os.path.join(args.build, "polejump")
    for path in (harness, game, "/usr/sbin/sshd", "/usr/bin/tmux"):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"{path} is missing: build with -DPOLEJUMP_BENCH=ON, install openssh-server and tmux")
    interrupt_on_signals()

    # Room for every player and the flooder; the login shell takes a slot
    # for each, as on a host.
    host = Host(game, capacity=args.players + 1)
    server = host.server()
    flooder = harness_process = None
    result = {}
    try:
        host.make_account()
        server.start()
        if args.players > 0:
            # The ordinary players first; the harness measures a stretch of
            # its own, which holds ours.
            command = [harness, "--players", str(args.players), "--measure", str(args.measure + 10),
                       "--warmup", str(args.warmup), "--server-pid", str(server.process.pid),
                       "--seed", "7", "--"] + host.client(server.port)
            harness_process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                               text=True)
            deadline = time.monotonic() + 60
            while len(sessions(server)) < args.players and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(args.warmup + 1)
        # The measured stretch starts with the flood: the flooder's
        # processes count from their start, the others from here.
        ordinary_map = sessions(server)
        before = snapshot(ordinary_map)
        start = time.monotonic()
        flooder = Flooder(server, args.seed)
        deadline = start + 30
        flood_game = None
        while time.monotonic() < deadline and flood_game is None:
            new = set(sessions(server)) - set(ordinary_map)
            flood_game = next(iter(new)) if new else None
            time.sleep(0.02)
        if flood_game is None:
            raise RuntimeError("the flooder's game did not start: " + "\n".join(flooder.tmux.screen()))
        flood_chain = sessions(server)[flood_game]
        session_map = dict(ordinary_map)
        session_map[flood_game] = flood_chain
        before[flood_game] = {p: 0 for p in flood_chain}

        # The flooded game's pace, from its screen: the speed on the status
        # line grows 0.025 km/h a tick, so a rise from one change of the line
        # to the next is that many ticks in that time. The changes are the
        # moments to count from: a screen held back (the flood's answers
        # make the game wait for more) shows the latest state when it comes.
        # A fall (a new run) or a screen out of play starts afresh.
        memory_before = None
        ticks = 0.0
        play_time = 0.0
        last = None
        while time.monotonic() - start < args.measure:
            t = time.monotonic()
            if memory_before is None and t - start >= 2:
                memory_before = proc_fields(flood_game, "status")
            speed = status_speed(flooder.tmux.screen())
            if last is None or speed != last[1]:
                if speed is not None and last is not None and last[1] is not None and speed > last[1]:
                    ticks += (speed - last[1]) / SPEED_STEP
                    play_time += t - last[0]
                last = (t, speed)
            time.sleep(0.1)
        seconds = time.monotonic() - start
        after = snapshot(session_map)
        memory_after = proc_fields(flood_game, "status")
        io_after = {p: proc_fields(p, "io") for p in flood_chain}
        sent = flooder.sent

        tck = os.sysconf("SC_CLK_TCK")
        flood_cpu = spent(before, after, flood_game, flood_chain)
        ordinary = [spent(before, after, game, chain) for game, chain in session_map.items() if game != flood_game]
        share = lambda t: t / tck / seconds  # noqa: E731 (cores)
        result = {
            "seconds": seconds,
            "flood_sent_kib_per_s": sent / 1024 / seconds,
            "flooder_game_cores": share(flood_cpu[0]),
            "flooder_sshd_cores": share(flood_cpu[1]),
            "flooded_pace": ticks / play_time if play_time > 0 else 0,
            "flooded_play_s": play_time,
            "flooded_rss_kib": [(memory_before or {}).get("VmRSS"), memory_after.get("VmRSS")],
            "flooded_hwm_kib": [(memory_before or {}).get("VmHWM"), memory_after.get("VmHWM")],
        }
        for i, pid in enumerate(flood_chain):
            name = "game" if i == 0 else f"sshd{i}"
            for key in ("rchar", "wchar", "syscr", "syscw"):
                result[f"flooder_{name}_{key}_per_s"] = io_after[pid].get(key, 0) / seconds
        if ordinary:
            result["ordinary_game_cores"] = statistics.median(share(g) for g, s in ordinary)
            result["ordinary_sshd_cores"] = statistics.median(share(s) for g, s in ordinary)
            result["ordinary_cores"] = statistics.median(share(g + s) for g, s in ordinary)
            result["ratio"] = share(sum(flood_cpu)) / result["ordinary_cores"] if result["ordinary_cores"] else 0
        if harness_process:
            out, _ = harness_process.communicate(timeout=120)
            harness_process = None
            played = json.loads(out)
            rates = sorted(p["rate"] for p in played["per_player"] if p["ok"] and p["play_s"] > 0)
            result["players_ok"] = len(rates)
            result["players_pace"] = [rates[0], statistics.median(rates), rates[-1]] if rates else []
        flooder.close()
        flooder = None
        result["sessions_ended"] = wait_for_sessions_to_end([server], 15)
    except KeyboardInterrupt:
        report.fail("interrupted")
    finally:
        if harness_process and harness_process.poll() is None:
            harness_process.terminate()
            harness_process.wait(timeout=15)
        if flooder:
            flooder.close()
        server.stop()
        host.stop()
    report.figures = result
    report.table(f"The flooder beside {args.players} ordinary players", ["figure", "value"],
                 [[key, f"{value:.4f}" if isinstance(value, float) else
                   (" / ".join(f"{v:.2f}" if isinstance(v, float) else str(v) for v in value)
                    if isinstance(value, list) else str(value))] for key, value in result.items()])
    if not result or not result.get("sessions_ended"):
        report.fail()
