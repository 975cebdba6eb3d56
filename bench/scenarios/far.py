"""far: the round trip as a dimension of key to screen. At 0, 50, 100, 200
and 300 ms, with ample bandwidth and at 1,200 bytes a second, in a pty, over
ssh through the relay, and over ssh through a delayed link between network
namespaces; the games given side by side; then a 300x50 terminal and a 0x0
one at 1,200 bytes a second, with the game's writes traced (about 5
minutes; --quick: a few cells for a few seconds). Every cell goes through
the rig's Line, 0 ms too; each runs in a process of its own, the games of a
cell at the same moment."""

import collections
import multiprocessing
import os
import shutil
import subprocess
import time

from rig.netns import FarNetwork, far_network_possible
from rig.report import say
from rig.screen import COLUMNS, ROWS
from rig.sshd import ssh_possible
from scenarios.key import games_given, run_cell

SUMMARY = "key to screen over far links: round trips by rates by links, the games side by side; odd sizes"


FAR_RTTS = (0, 50, 100, 200, 300)  # ms
THIN = 1200  # bytes a second: a 9,600-baud line
FAR_SIZES = ((ROWS, COLUMNS), (50, 300), (0, 0))  # rows, columns; 0 x 0: no size told


def far_cells(games, quick, seconds, links):
    """The cells of --far, the games of each next to each other so that
    they run at the same time."""
    plan = []
    if quick:
        plan = [(link, 100, None) for link in links] + [("pty", 200, THIN)]
    else:
        plan = [(link, rtt, rate) for link in links for rate in (None, THIN) for rtt in FAR_RTTS]
    cells = []
    for link, rtt, rate in plan:
        for label, path in games:
            cells.append({"table": "far", "label": label, "game": path, "link": link, "rtt": rtt / 1000,
                          "rate": rate, "rows": ROWS, "columns": COLUMNS, "seconds": seconds})
    tracing = shutil.which("strace") is not None
    for rows, columns in ((0, 0),) if quick else FAR_SIZES:
        for label, path in games:
            cells.append({"table": "size", "label": label, "game": path, "link": "pty", "rtt": 0.0,
                          "rate": THIN, "rows": rows, "columns": columns, "seconds": seconds,
                          "trace": tracing})
    return cells


def run_cells(cells, jobs):
    if jobs <= 1:
        return [run_cell(c) for c in cells]
    # Each cell in a process of its own, forked before any thread starts.
    with multiprocessing.get_context("fork").Pool(jobs, maxtasksperchild=1) as pool:
        return pool.map(run_cell, cells, chunksize=1)


def side_by_side(results, value):
    """The figure value(result) of each game, "a / b / ...": "—" where
    there is none, "failed" where the run failed."""
    parts = []
    for r in results:
        if "error" in r:
            parts.append("failed")
        else:
            v = value(r)
            parts.append("—" if v is None else v)
    return " / ".join(parts)


def key_figure(key):
    return lambda r: None if not r["summary"] else f"{r['summary'][key]:.3f}"


def keys_figure(r):
    return f"{r['summary']['count'] if r['summary'] else 0} ({r['lost']})"


def far_tables(report, results, games, elapsed):
    labels = " / ".join(label for label, _ in games)
    report.note(f"Far links: each figure is {labels}, played at the same time, "
                f"{results[0]['seconds']:.0f} s each (the whole run took {elapsed:.0f} s).")
    groups = collections.OrderedDict()
    for r in results:
        key = (r["table"], r["link"], r["rate"]) if r["table"] == "far" else ("size",)
        groups.setdefault(key, collections.OrderedDict()).setdefault(
            (r["rtt"], r["rows"], r["columns"]), []).append(r)
    for key, rows in groups.items():
        if key[0] == "far":
            _, link, rate = key
            bandwidth = "ample bandwidth" if rate is None else f"{rate:,} bytes a second"
            name = {"pty": "pty", "ssh": "ssh through a relay on loopback",
                    "netns": "ssh through a delayed link between network namespaces"}[link]
            report.table(f"{name}, {bandwidth}",
                         ["RTT", "frames shown a second", "world, ticks a second on screen",
                          "key to screen beyond the RTT, median", "p90", "keys (lost)", "bytes a second on the line"],
                         [[f"{rtt * 1000:.0f} ms",
                           side_by_side(rs, lambda r: format(r['frames_s'], '.1f')),
                           side_by_side(rs, lambda r: format(r['ticks_s'], '.2f')),
                           side_by_side(rs, key_figure('median')),
                           side_by_side(rs, key_figure('p90')),
                           side_by_side(rs, keys_figure),
                           side_by_side(rs, lambda r: format(r['bytes_s'], ',.0f'))]
                          for (rtt, _, _), rs in rows.items()])
        else:
            report.table(f"Terminals the screen model may not hold, pty, {THIN:,} bytes a second, no added round trip",
                         ["terminal", "world, ticks a second on screen", "longest write call of the game",
                          "write calls a second", "frames shown a second", "key to screen, median",
                          "bytes a second on the line"],
                         [[f"{columns}x{rows_}",
                           side_by_side(rs, lambda r: format(r['ticks_s'], '.2f')),
                           side_by_side(rs, lambda r: format(r['blocked'], '.3f') + ' s' if 'blocked' in r else None),
                           side_by_side(rs, lambda r: format(r['writes'] / r['seconds'], '.1f')
                                        if 'writes' in r else None),
                           side_by_side(rs, lambda r: format(r['frames_s'], '.1f')),
                           side_by_side(rs, key_figure('median')),
                           side_by_side(rs, lambda r: format(r['bytes_s'], ',.0f'))]
                          for (_, rows_, columns), rs in rows.items()])
    for r in results:
        if "error" in r:
            report.note(f"failed: {r['label']}, {r['link']}, RTT {r['rtt'] * 1000:.0f} ms, rate {r['rate']}, "
                        f"{r['columns']}x{r['rows']}: {r['error']}")


def add_arguments(parser):
    parser.add_argument("--game", nargs="+", metavar="[LABEL=]PATH",
                        help="the games side by side (default: polejump in the build folder)")
    parser.add_argument("--seconds", type=float, help="of play for each cell (default 40; quick 5)")
    parser.add_argument("--jobs", type=int, default=10, help="cells at the same time (default 10)")


def run(args, report):
    games = games_given(args.game or [os.path.join(args.build, "polejump")])
    links = ["pty"]
    if ssh_possible():
        links.append("ssh")
        if not far_network_possible():
            report.note("netns: left out: it needs ip and Debian's vde-switch and vde-wirefilter")
        else:
            try:
                FarNetwork(0.0, None).close()
                links.append("netns")
            except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
                report.note(f"netns: left out: no delayed link between network namespaces here ({e})")
    else:
        report.note("ssh, netns: left out: they need root and Debian's openssh-server (/usr/sbin/sshd)")
    seconds = args.seconds or (5 if args.quick else 40)
    cells = far_cells(games, args.quick, seconds, links)
    say(f"{len(cells)} cells, {max(1, args.jobs)} at a time")
    began = time.monotonic()
    results = run_cells(cells, max(1, args.jobs))
    far_tables(report, results, games, time.monotonic() - began)
    report.figures = {"cells": [{k: r.get(k) for k in ("table", "label", "link", "rtt", "rate", "rows", "columns",
                                                       "summary", "lost", "ticks_s", "frames_s", "bytes_s",
                                                       "blocked", "writes", "error")} for r in results]}
    report.details = results
    # The figures are only printed; a run that could not play fails.
    if any("error" in r or not r["statuses"] for r in results):
        report.fail()
