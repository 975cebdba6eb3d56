"""web: the page in each browser engine (Chromium, Firefox, WebKit), by
bench/web/page_bench.mjs under Node.js: how fast it reaches its title, how
much it sends, the tick period while a scripted player plays, how much of it
the screen shows, how late the page's sleep timers fire, the browsers'
processor time playing and on the title, a reload with the server gone; in
Chromium also the pace with the processor slowed 4x and the page's memory
over a long game. It needs the page built (emcmake cmake -S . -B build-web &&
cmake --build build-web) and the browsers .ci/web installs."""

import json
import os
import subprocess
import sys
import tempfile

from rig.report import ROOT

SUMMARY = "the page in Chromium, Firefox and WebKit (Node.js; the browsers of .ci/web)"


def add_arguments(parser):
    parser.add_argument("--web-dir", default=os.path.join(ROOT, "build-web", "web"), help="the built page")
    parser.add_argument("--engines", help="e.g. chromium,firefox (default: all three)")
    parser.add_argument("--no-memory", action="store_true", help="leave out Chromium's 10 minutes of memory")


def run(args, report):
    if not os.path.exists(os.path.join(args.web_dir, "index.html")):
        raise SystemExit(f"{args.web_dir}/index.html is missing: build the page first (or run .ci/web)")
    with tempfile.TemporaryDirectory(prefix="polejump-web-bench-") as folder:
        path = os.path.join(folder, "report.json")
        command = ["node", "--experimental-websocket", os.path.join(ROOT, "bench", "web", "page_bench.mjs"),
                   "--web-dir", args.web_dir, "--report", path]
        if args.quick:
            command.append("--quick")
        if args.engines:
            command += ["--engines", args.engines]
        if args.no_memory:
            command.append("--no-memory")
        # Its own account of the run is progress here.
        done = subprocess.run(command, stdout=sys.stderr)
        if done.returncode != 0 or not os.path.exists(path):
            raise SystemExit(f"page_bench.mjs failed (status {done.returncode})")
        with open(path) as f:
            web = json.load(f)
    report.figures = web["figures"]
    for t in web["tables"]:
        report.table(t["title"], t["columns"], t["rows"])
    for note in web["notes"]:
        report.note(note)
