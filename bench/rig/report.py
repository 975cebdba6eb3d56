"""The one report every scenario gives: a JSON object on standard output
(or, with --table, the same as Markdown), and with --json FILE the object
with every detail the scenario kept (each player's figures, each cell's).

    {"scenario": NAME, "when": UTC time, "commit": the checkout's HEAD,
     "machine": {...}, "quick": bool, "ok": bool,
     "figures": {the headline figures, numbers},
     "tables": [{"title": ..., "columns": [...], "rows": [[cell, ...]]}],
     "notes": [lines said beside the tables]}

Progress goes to standard error, so that standard output is the report
alone."""

import datetime
import json
import os
import platform
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def commit():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def machine():
    model = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpus": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "load": os.getloadavg()[0]}


class Report:
    def __init__(self, scenario, quick=False):
        self.scenario = scenario
        self.when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        self.commit = commit()
        self.machine = machine()
        self.quick = quick
        self.ok = True
        self.figures = {}
        self.tables = []
        self.notes = []
        self.details = None

    def table(self, title, columns, rows):
        """A table: its cells as the scenario formats them."""
        self.tables.append({"title": title, "columns": list(columns), "rows": [list(r) for r in rows]})

    def note(self, text):
        self.notes.append(text)

    def fail(self, text=None):
        self.ok = False
        if text:
            self.note(text)

    def object(self, details=False):
        o = {"scenario": self.scenario, "when": self.when, "commit": self.commit, "machine": self.machine,
             "quick": self.quick, "ok": self.ok, "figures": self.figures, "tables": self.tables,
             "notes": self.notes}
        if details and self.details is not None:
            o["details"] = self.details
        return o

    def markdown(self):
        m = self.machine
        lines = [f"{self.scenario}{', quick' if self.quick else ''}: {self.when}, at {self.commit}, "
                 f"{m['cpus']} CPUs ({m['cpu']}), load {m['load']:.2f} at the start"]
        for t in self.tables:
            lines += ["", t["title"] + ":" if t["title"] else ""]
            lines.append("| " + " | ".join(str(c) for c in t["columns"]) + " |")
            lines.append("|" + "---|" * len(t["columns"]))
            for r in t["rows"]:
                lines.append("| " + " | ".join("" if c is None else str(c) for c in r) + " |")
        if self.notes:
            lines.append("")
            lines += self.notes
        if not self.ok:
            lines += ["", "(the run failed)"]
        return "\n".join(line for line in lines) + "\n"

    def emit(self, table=False, json_path=None):
        if json_path:
            with open(json_path, "w") as f:
                json.dump(self.object(details=True), f, indent=1)
        if table:
            sys.stdout.write(self.markdown())
        else:
            json.dump(self.object(), sys.stdout, indent=1)
            sys.stdout.write("\n")
        sys.stdout.flush()


def say(text):
    """Progress, on standard error."""
    print(text, file=sys.stderr, flush=True)
