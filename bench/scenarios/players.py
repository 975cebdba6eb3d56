"""players: many players at once over SSH, on this machine's loopback; with
--surge, a surge of strangers at the door; with --door, one stranger who
holds the door while honest players come.

Run as root: it starts a private OpenSSH server (Debian's openssh-server,
the rig's Host: the product's recipe, the drop-in, login shell and limits
for strangers at the door as shipped) on a free loopback port, with a host
key and a config of its own in a temporary folder, and a throwaway account
for the players; it removes all of them again when it ends, however it ends.
The game is the one built in the build folder (copied beside the config, so
that the account can run it).

For each number of players it runs build/bench/polejump_ssh_players, which
starts that many real `ssh` clients at once, each in its own 80x25
pseudo-terminal, and plays each from its own screen. After the numbers
given, it goes on by --then-step players until a run breaks: a player that
cannot log in or is dropped, or a median pace under 24 ticks a second.

The server's side (sshd, and so every session and game under it) runs on
the processors of --server-cpus, one by default; the harness and the clients
on the others, so that the players' side does not take the server's
processor. Each row says what the server's side cost a player, and the end
says how many players a server core held.

With --balancer the players go through HAProxy (Debian's haproxy) on
127.0.0.1 to three private sshd servers on 127.0.1.1, 127.0.1.2 and
127.0.1.3, all with one host key, HAProxy on the server's processors too;
its processor time is counted apart. With --surge or --door each of the
three keeps a login shell, a capacity (--capacity) and slots of its own, as
three machines would. Nothing else may be running for
figures worth keeping; take the machine's quiet lock around it where other
work shares the machine."""

import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import time

from rig.procs import comm, cpu_list, interrupt_on_signals, pinned
from rig.report import say
from rig.sshd import RECIPE, Balancer, Host, sessions, wait_for_sessions_to_end

SUMMARY = "many players over SSH (series, --surge, --door; --balancer), as root"
BREAK_RATE = 24.0  # default: a median pace below this, ticks a second, is broken
# A player keeps full pace at this many ticks a second or more, with a
# tick period's p99 of at most GOAL_P99 ms.
GOAL_RATE = 24.5
GOAL_P99 = 45.0


def summary(result):
    rows = [p for p in result["per_player"] if p["ok"] and p["play_s"] > 0]
    rates = sorted(p["rate"] for p in rows)
    seconds = result["measured_s"] or 1
    tck = result["clk_tck"]
    cpu = {k: v / tck / seconds for k, v in result["cpu_ticks"].items()}
    memory = result["memory_kib"]

    def median_of(key):
        return statistics.median(m[key] for m in memory) if memory else 0

    return {
        "players": result["players"],
        "ok": len(rows),
        "failed": sum(1 for p in result["per_player"] if not p["ok"]),
        "rate_min": rates[0] if rates else 0,
        "rate_median": statistics.median(rates) if rates else 0,
        "rate_max": rates[-1] if rates else 0,
        "p99_worst": max((p["p99_ms"] for p in rows), default=0),
        "p99_median": statistics.median(p["p99_ms"] for p in rows) if rows else 0,
        "max_worst": max((p["max_ms"] for p in rows), default=0),
        "under_24_5": sum(1 for r in rates if r < 24.5),
        "under_24": sum(1 for r in rates if r < 24.0),
        "p99_over_45": sum(1 for p in rows if p["p99_ms"] > 45.0),
        "multi": sum(p["multi"] for p in rows),
        "updates": sum(p["updates"] for p in rows),
        "runs": sum(p["runs"] for p in rows),
        "p99_over_goal": sum(1 for p in rows if p["p99_ms"] > GOAL_P99),
        "under_goal": sum(1 for r in rates if r < GOAL_RATE),
        "server_cores": cpu["server"],
        "balancer": cpu.get("balancer", 0),
        "server_cpus_busy": result.get("server_cpus_busy", 0),
        "server_cpus": result.get("server_cpus", 0),
        "per_player_games": cpu["server_games"] / len(rows) * 100 if rows else 0,
        "per_player_sshd": cpu["server_sshd"] / len(rows) * 100 if rows else 0,
        "per_player_balancer": cpu.get("balancer", 0) / len(rows) * 100 if rows else 0,
        "requests_per_player_s": sum(p.get("status_requests_measured", 0) for p in rows) / len(rows) / seconds
        if rows else 0,
        "server_games": cpu["server_games"],
        "server_sshd": cpu["server_sshd"],
        "client_cores": cpu["client"],
        "client_ssh": cpu["client_ssh"],
        "harness": cpu["harness"],
        "machine_cores": result["machine_cores"],
        "connect_median": statistics.median(p["connect_s"] for p in result["per_player"] if p["connect_s"] >= 0)
        if any(p["connect_s"] >= 0 for p in result["per_player"]) else 0,
        "game_rss": median_of("game_rss"),
        "game_pss": median_of("game_pss"),
        "sshd_rss": median_of("sshd_rss"),
        "sshd_pss": median_of("sshd_pss"),
        "sshd_processes": median_of("sshd_processes"),
        "game_writes_median": statistics.median(result["game_writes_per_s"]) if result["game_writes_per_s"] else 0,
        "status_requests": sum(p["status_requests"] for p in result["per_player"]),
        "outcome": result["outcome"],
        "games_per_server": result.get("games_per_server", []),
        "wait_us_per_run": result["wait_us_per_run"],
    }


COLUMNS = ["players", "ticks/s min / median / max", "p99 worst (median) ms", "under 24.5 t/s / p99 over 45 ms",
           "server's side, cores (games + sshd)", "a player, % of a core (games + sshd)", "server CPUs busy",
           "balancer, % a player", "clients + harness, cores", "status requests a player a second"]


def row(s):
    return [s["players"], f"{s['rate_min']:.2f} / {s['rate_median']:.2f} / {s['rate_max']:.2f}",
            f"{s['p99_worst']:.1f} ({s['p99_median']:.1f})", f"{s['under_goal']} / {s['p99_over_goal']}",
            f"{s['server_cores']:.3f} ({s['server_games']:.3f} + {s['server_sshd']:.3f})",
            f"{s['per_player_games'] + s['per_player_sshd']:.3f} ({s['per_player_games']:.3f} + "
            f"{s['per_player_sshd']:.3f})", f"{s['server_cpus_busy']:.2f} of {s['server_cpus']}",
            f"{s['per_player_balancer']:.3f}",
            f"{s['client_cores']:.3f} ({s['client_ssh']:.3f} + {s['harness']:.3f})",
            f"{s['requests_per_player_s']:.1f}"]


def markdown_row(cells):
    return "| " + " | ".join(str(c) for c in cells) + " |"


# ---- Strangers at the door: the surge and the door-holder ----

SCENARIO_COLUMNS = {
    "surge": ["way", "sshd's limits", "arrivals, within", "title / full line / bare failure / undecided",
              "admitted: ticks/s min / median (p99 worst, ms)", "last outcome, s after the first start"],
    "door": ["way", "sshd's limits", "the stranger's connections: kept / still open at the end, closed after s",
             "honest: title / full line / bare failure", "honest: login s, median / worst"],
}


def outcome_counts(result):
    counts = {"title": 0, "full": 0, "failed": 0, "none": 0}
    for p in result["per_player"]:
        counts[p["outcome"]] = counts.get(p["outcome"], 0) + 1
    return counts


def last_words(result):
    """The distinct last lines of the clients that failed, with how many."""
    words = {}
    for p in result["per_player"]:
        if p["outcome"] == "failed":
            lines = [l for l in p.get("last_words", "").splitlines() if l.strip()]
            key = lines[-1] if lines else "(nothing)"
            words[key] = words.get(key, 0) + 1
    return words


class Stranger:
    """One address that opens many TCP connections to the door and never
    finishes one: it sends nothing. A connection the server keeps shows its
    banner; one it drops is closed at once. Watches when the kept ones
    close."""

    def __init__(self, port, count, source="127.9.0.1"):
        self.kept, self.closed_at, self.start = [], {}, time.monotonic()
        for _ in range(count):
            s = socket.socket()
            s.settimeout(3)
            try:
                s.bind((source, 0))
                s.connect(("127.0.0.1", port))
                banner = s.recv(64)
            except OSError:
                banner = b""
            if banner.startswith(b"SSH-2.0-"):
                s.setblocking(False)
                self.kept.append(s)
            else:
                s.close()
        self.opened = time.monotonic() - self.start

    def watch(self):
        """Notes every kept connection the server has closed since."""
        for s in self.kept:
            if s in self.closed_at:
                continue
            try:
                while True:
                    data = s.recv(4096)
                    if not data:
                        raise ConnectionResetError
            except BlockingIOError:
                continue
            except OSError:
                self.closed_at[s] = time.monotonic() - self.start

    def still_open(self):
        return len(self.kept) - len(self.closed_at)

    def close(self):
        for s in self.kept:
            s.close()


def start_harness(harness_command, servers, balancer, command, server_cpus, client_cpus):
    """bench/polejump_ssh_players with these arguments, told the server's
    side (its processes and processors), on the clients' processors; its
    clients run command."""
    for server in servers:
        harness_command += ["--server-pid", str(server.process.pid)]
    if balancer:
        harness_command += ["--balancer-pid", str(balancer.process.pid)]
    if server_cpus:
        harness_command += ["--server-cpus", ",".join(map(str, sorted(server_cpus)))]
    return subprocess.Popen(harness_command + ["--"] + command, stdout=subprocess.PIPE, text=True,
                            preexec_fn=pinned(client_cpus))


def run_stranger(args, harness, servers, balancer, command, server_cpus, client_cpus, limits):
    """The surge or the door-holder once: its table row and summary."""
    way = "fleet of three" if balancer else "one host"
    door = balancer.port if balancer else servers[0].port
    stranger = None
    if args.surge:
        players, over, warmup, measure = args.arrivals, args.arrive_over, 3.0, 15.0
    else:
        stranger = Stranger(door, args.held)
        tell(f"the stranger: {len(stranger.kept)} of {args.held} connections kept, "
             f"opened within {stranger.opened:.1f} s")
        wait_until = stranger.start + 2.0
        while time.monotonic() < wait_until:
            stranger.watch()
            time.sleep(0.05)
        players, over, warmup, measure = args.honest, args.honest_every * (args.honest - 1), 0.0, 4.0
    child = start_harness([harness, "--players", str(players), "--arrive-over", str(over), "--warmup", str(warmup),
                           "--measure", str(measure), "--source-prefix", "127.10", "--seed", str(players)],
                          servers, balancer, command, server_cpus, client_cpus)
    if stranger:
        while child.poll() is None:
            stranger.watch()
            time.sleep(0.1)
    out, _ = child.communicate()
    result = json.loads(out)
    counts = outcome_counts(result)
    if stranger:
        while time.monotonic() < stranger.start + args.hold:
            stranger.watch()
            time.sleep(0.1)
        stranger.watch()
        closed = sorted(stranger.closed_at.values())
        logins = sorted(p["connect_s"] for p in result["per_player"] if p["connect_s"] >= 0)
        s = {"scenario": "door", "way": way, "limits": limits, "held": args.held, "kept": len(stranger.kept),
             "still_open": stranger.still_open(), "closed_after": closed, "counts": counts,
             "login_median": statistics.median(logins) if logins else -1, "login_worst": logins[-1] if logins else -1,
             "last_words": last_words(result)}
        shut = (f"closed after {closed[0]:.1f} to {closed[-1]:.1f} s" if closed else "none closed")
        line = [way, limits, f"{s['kept']} of {args.held} / {s['still_open']} after {args.hold:.0f} s, {shut}",
                f"{counts['title']} / {counts['full']} / {counts['failed'] + counts['none']}",
                f"{s['login_median']:.2f} / {s['login_worst']:.2f}"]
        stranger.close()
    else:
        rows = [p for p in result["per_player"] if p["ok"] and p["play_s"] > 0]
        rates = sorted(p["rate"] for p in rows)
        ends = [p["spawn_s"] + max(p["connect_s"], p["away_s"]) for p in result["per_player"]
                if p["connect_s"] >= 0 or p["away_s"] >= 0]
        s = {"scenario": "surge", "way": way, "limits": limits, "arrivals": players, "over": over, "counts": counts,
             "rate_min": rates[0] if rates else 0, "rate_median": statistics.median(rates) if rates else 0,
             "p99_worst": max((p["p99_ms"] for p in rows), default=0), "playing_measured": len(rows),
             "last_outcome": max(ends, default=0), "last_words": last_words(result)}
        line = [way, limits, f"{players} within {over:.0f} s",
                f"{counts['title']} / {counts['full']} / {counts['failed']} / {counts['none']}",
                f"{s['rate_min']:.2f} / {s['rate_median']:.2f} ({s['p99_worst']:.1f})", f"{s['last_outcome']:.1f}"]
    say(markdown_row(line))
    s["row"] = line
    for words, n in s["last_words"].items():
        tell(f"{n} bare failures said: {words!r}")
    s["run"] = result
    return s





def tell(text):
    """Said now, and beside the tables."""
    say(text)
    REPORT.note(text)


REPORT = None


def add_arguments(parser):
    parser.add_argument("--players", default="100,200,250,300")
    parser.add_argument("--then-step", type=int, default=50,
                        help="after the list, go on by this many players until a run breaks (0: stop)")
    parser.add_argument("--most", type=int, default=1000, help="never more players than this")
    parser.add_argument("--measure", type=float, default=20.0, help="seconds measured for each number")
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--connecting", type=int, default=8, help="clients logging in at once, at most")
    parser.add_argument("--break-rate", type=float, default=BREAK_RATE,
                        help="a median pace below this many ticks a second ends the series")
    parser.add_argument("--game", help="the game to serve (default: polejump in the build folder)")
    parser.add_argument("--minimal", action="store_true",
                        help="a minimal sshd config of the rig's own instead of the project's drop-in")
    parser.add_argument("--server-cpus", default=None,
                        help="processors of the server's side, e.g. 1 or 2-3 (default: the last one; "
                             "'all': no pinning, players and server share every processor)")
    parser.add_argument("--client-cpus", default=None,
                        help="processors of the harness and the clients (default: every other one)")
    parser.add_argument("--sshd-option", action="append", default=[],
                        help="a global line for each sshd's config, e.g. 'Ciphers aes128-gcm@openssh.com' "
                             "(more than once for more lines)")
    parser.add_argument("--ssh-option", action="append", default=[],
                        help="an -o option for every client, e.g. Compression=yes")
    parser.add_argument("--balancer-cpus", default=None,
                        help="processors of HAProxy (default: the server's side's)")
    parser.add_argument("--balancer", action="store_true",
                        help="through HAProxy on 127.0.0.1 to three sshd servers on 127.0.1.1 to 127.0.1.3")
    stranger = parser.add_mutually_exclusive_group()
    stranger.add_argument("--surge", action="store_true",
                          help="strangers at the door: --arrivals strangers, each from an address of its own, "
                               "started evenly within --arrive-over seconds at --capacity")
    stranger.add_argument("--door", action="store_true",
                          help="one address holds --held connections open for --hold seconds, never logging in, "
                               "and 2 s after it began --honest players from addresses of their own come, one "
                               "every --honest-every seconds")
    parser.add_argument("--capacity", type=int, default=100, help="each host's capacity with --surge or --door")
    parser.add_argument("--arrivals", type=int, default=300)
    parser.add_argument("--arrive-over", type=float, default=10.0)
    parser.add_argument("--held", type=int, default=120)
    parser.add_argument("--hold", type=float, default=40.0)
    parser.add_argument("--honest", type=int, default=10)
    parser.add_argument("--honest-every", type=float, default=2.0)
    parser.add_argument("--recipe", default=RECIPE,
                        help="the recipe's folder: polejump.conf, login-shell and, where it has one, sshd-limits "
                             "(default: packaging/ssh; give an older checkout's to compare)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of --surge or --door")


def run(args, report):
    global REPORT
    REPORT = report
    quick_balancer = False
    if args.quick:
        args.players, args.then_step, args.measure, args.warmup = "1,3", 0, 3.0, 1.0
        quick_balancer = not args.balancer and shutil.which("haproxy") is not None
    if os.geteuid() != 0:
        raise SystemExit("bench/run players runs as root: it starts sshd and makes a throwaway account")
    harness = os.path.join(args.build, "bench", "polejump_ssh_players")
    game = args.game or os.path.join(args.build, "polejump")
    for path in (harness, game, "/usr/sbin/sshd"):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"{path} is missing: build with -DPOLEJUMP_BENCH=ON, and install openssh-server")
    if args.balancer and not shutil.which("haproxy"):
        raise SystemExit("--balancer needs HAProxy: apt-get install haproxy")

    # The server's side on its processors, the players' side on the rest.
    available = os.sched_getaffinity(0)
    if args.server_cpus == "all" or (args.server_cpus is None and len(available) < 2):
        server_cpus, client_cpus = None, None
    else:
        server_cpus = cpu_list(args.server_cpus) if args.server_cpus else {max(available)}
        client_cpus = cpu_list(args.client_cpus) if args.client_cpus else available - server_cpus
        if not server_cpus <= available or not client_cpus or not client_cpus <= available:
            raise SystemExit(f"processors: server {sorted(server_cpus)}, clients {sorted(client_cpus)}, "
                             f"of {sorted(available)} available")

    # Every player holds a terminal here and one on the server, and a few
    # descriptors each side: raise the open-file limit for all we start.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with open("/proc/sys/kernel/pty/max") as f:
        pty_max = int(f.read())
    tell(f"open files: {hard}; ptys: at most {pty_max} (two a player); "
         f"{os.cpu_count()} CPUs; ssh: {subprocess.run(['ssh', '-V'], capture_output=True, text=True).stderr.strip()}")
    if server_cpus:
        tell(f"server's side on processors {','.join(map(str, sorted(server_cpus)))}; "
             f"harness and clients on {','.join(map(str, sorted(client_cpus)))}")
    else:
        tell("server's side and players share every processor")

    interrupt_on_signals()
    counts = [int(n) for n in args.players.split(",") if n]
    results, summaries = [], []
    scenario = "surge" if args.surge else "door" if args.door else None
    host = Host(game, args.minimal, args.sshd_option,
                capacity=args.capacity if scenario else max(args.most, max(counts, default=1)),
                recipe=args.recipe, per_source="none" if args.balancer else "10",
                # In a scenario each host of the fleet keeps its own slots,
                # --capacity each, as three machines would.
                seats=3 if scenario and args.balancer else 1)
    limits = "; ".join(l for l in host.limits.splitlines() if l and not l.startswith("#")) or "Debian's defaults"
    tell(f"sshd config: {host.recipe} from {args.recipe}; limits: {limits}" + "".join(f"; {o}" for o in args.sshd_option)
         + "".join(f"; client -o {o}" for o in args.ssh_option))
    servers, balancer, child = [], None, None
    tables = {}  # title: rows, in the order they came

    def open_way(through_balancer):
        """Start the servers (and the balancer): the clients' command."""
        nonlocal servers, balancer
        if through_balancer:
            servers = [host.server(f"127.0.1.{i}", server_cpus, seat=i - 1 if len(host.bodies) == 3 else 0)
                       for i in (1, 2, 3)]
        else:
            servers = [host.server("127.0.0.1", server_cpus)]
        for server in servers:
            server.start()
        if through_balancer:
            if scenario:
                # As the sample: each host's capacity and a tenth, and the
                # per-address limits, since every player has an address of
                # its own here.
                balancer = Balancer(host.folder, servers,
                                    cpu_list(args.balancer_cpus) if args.balancer_cpus else server_cpus,
                                    per_host=args.capacity + args.capacity // 10, per_source=10, per_source_rate=30)
            else:
                balancer = Balancer(host.folder, servers,
                                    cpu_list(args.balancer_cpus) if args.balancer_cpus else server_cpus)
            balancer.start()
            return host.client(balancer.port, "127.0.0.1", args.ssh_option, scenario is not None)
        return host.client(servers[0].port, "127.0.0.1", args.ssh_option, scenario is not None)

    def close_way():
        nonlocal servers, balancer
        if balancer:
            balancer.stop()
            balancer = None
        for server in servers:
            server.stop()
        servers = []

    def play(n, command, way, title):
        """One run of n players: its summary."""
        nonlocal child
        child = start_harness([harness, "--players", str(n), "--measure", str(args.measure), "--warmup",
                               str(args.warmup), "--connecting", str(args.connecting),
                               "--connect-timeout", str(30 + n * 0.3), "--seed", str(n)],
                              servers, balancer, command, server_cpus, client_cpus)
        out, _ = child.communicate()
        child = None
        result = json.loads(out)
        ended = wait_for_sessions_to_end(servers, 15)
        result["sessions_ended"] = ended
        result["way"] = way
        result["server_cpus"] = len(server_cpus) if server_cpus else os.cpu_count()
        results.append(result)
        s = summary(result)
        s["way"] = way
        summaries.append(s)
        tables.setdefault(title, []).append(row(s))
        say(markdown_row(row(s)))
        if not ended:
            left = sorted(sessions(servers))
            tell(f"sessions left 15 s after the clients ended: {len(left)} "
                 f"({', '.join(comm(p) for p in left[:6])})")
        return s

    try:
        host.make_account()
        command = open_way(args.balancer)
        if scenario:
            say(markdown_row(SCENARIO_COLUMNS[scenario]))
            for run in range(args.repeat):
                if run:  # a fresh host for each run: nothing left of the last
                    close_way()
                    command = open_way(args.balancer)
                s = run_stranger(args, harness, servers, balancer, command, server_cpus, client_cpus, limits)
                tables.setdefault("Strangers at the door: " + ("the surge" if args.surge else "the door-holder"),
                                  []).append(s.pop("row"))
                summaries.append(s)
                results.append(s.pop("run"))
                if not wait_for_sessions_to_end(servers, 15):
                    tell("sessions were left 15 s after the clients ended")
            return
        title = f"players through {'HAProxy to three sshd servers' if args.balancer else 'one sshd'}"
        say(title + ":")
        say(markdown_row(COLUMNS))
        index = 0
        while True:
            if index < len(counts):
                n = counts[index]
            elif args.then_step > 0:
                n = counts[-1] + args.then_step * (index - len(counts) + 1)
            else:
                break
            if n > args.most:
                break
            index += 1
            s = play(n, command, "balancer" if args.balancer else "direct", title)
            result = results[-1]
            failed = [p for p in result["per_player"] if not p["ok"]]
            if failed:
                tell(f"{len(failed)} of {n} players failed; the first said: {failed[0].get('last_words', '')!r}")
            broken = result["outcome"] != "ok" or failed or s["rate_median"] < args.break_rate
            if broken and index >= len(counts) and args.then_step > 0:
                tell(f"broken at {n} players: {result['outcome']}, {len(failed)} failed, "
                     f"median {s['rate_median']:.2f} ticks a second")
                break
            if not result["sessions_ended"]:
                break
        if quick_balancer and all(r["sessions_ended"] for r in results):
            close_way()
            command = open_way(True)
            title = "players through HAProxy to three sshd servers"
            say(title + ":")
            play(3, command, "balancer", title)
    except KeyboardInterrupt:
        report.fail("interrupted")
    finally:
        if child and child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout=15)
            except subprocess.TimeoutExpired:
                child.kill()
        close_way()
        host.stop()
        for title, rows in tables.items():
            report.table(title, SCENARIO_COLUMNS[scenario] if scenario else COLUMNS, rows)
        report.figures = {"summaries": summaries}
        report.details = {"runs": results, "summaries": summaries}
    if scenario:
        if not summaries:
            report.fail()
        return
    trouble = [s for s in summaries if s["failed"] or s["outcome"] != "ok"] + \
        [r for r in results if not r["sessions_ended"]]
    for s in summaries:
        report.note(f"{s['players']} players ({s['way']}): {s['ok']} played, {s['failed']} failed; "
                    f"{s['updates']} screen updates, "
                    f"{s['multi']} of them more than one tick; {s['runs']} runs; worst single gap "
                    f"{s['max_worst']:.0f} ms; {s['p99_over_45']} players with p99 over 45 ms; median login "
                    f"{s['connect_median']:.2f} s; {s['sshd_processes']:.0f} sshd processes a player; "
                    f"{s['status_requests']} status requests answered; "
                    f"the games' own count: a median {s['game_writes_median']:.2f} writes a second; "
                    f"game RSS / PSS {s['game_rss']:.0f} / {s['game_pss']:.0f} KiB, its sshd "
                    f"{s['sshd_rss']:.0f} / {s['sshd_pss']:.0f} KiB; "
                    + (f"games on each host at the end: {' / '.join(map(str, s['games_per_server']))}; "
                       if len(s['games_per_server']) > 1 else "") +
                    "waits for a processor, mean a run: " +
                    ", ".join(f"{k} {v:.0f} us" for k, v in s["wait_us_per_run"].items()))

    # Players a server core: the most players that all kept full pace (every
    # one at GOAL_RATE or more, p99 within GOAL_P99), over the server's
    # processors; and what the cost a player says one core would carry.
    direct = [s for s in summaries if s["way"] == "direct" and s["ok"] and not s["failed"]]
    if direct and not args.quick:
        cores = direct[0]["server_cpus"]
        held = [s["players"] for s in direct if s["under_goal"] == 0 and s["p99_over_goal"] == 0]
        paced = [s["players"] for s in direct if s["under_goal"] == 0]
        cost = statistics.median((s["per_player_games"] + s["per_player_sshd"]) for s in direct)
        report.figures["players_a_core"] = {
            "server_cpus": cores, "full_pace_p99": max(held) / cores if held else 0,
            "full_pace": max(paced) / cores if paced else 0, "cost_a_player": cost,
            "by_cost": 100 / cost if cost else 0}
        report.note(f"players a server core ({cores} server processors): at full pace with p99 within "
                    f"{GOAL_P99:.0f} ms: {max(held) / cores if held else 0:.0f}; at full pace ({GOAL_RATE} ticks a "
                    f"second or more), p99 aside: {max(paced) / cores if paced else 0:.0f}; "
                    f"a core's worth at the median cost of {cost:.3f} % a player: {100 / cost if cost else 0:.0f}")

    # Pace is not held against the run here (a shared machine is too noisy);
    # a player who could not play, or a session left behind, is.
    if trouble or not summaries:
        report.fail()
