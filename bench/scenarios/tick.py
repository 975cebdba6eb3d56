"""tick: the micro-benchmark of one tick's work (bench/tick_bench.cpp,
Google Benchmark), over an in-memory console whose sleep returns at once:
keyboard poll, world update, the frame composed and formatted, its changes
found and encoded by the screen model, the status line."""

import json
import os
import subprocess

SUMMARY = "the micro-benchmark of one tick's work (Google Benchmark)"
TARGET_NS = 20000  # one tick's work, below

PARTS = [("BM_UpdateWorld", "world update"), ("BM_DrawFrame", "frame, composed and formatted"),
         ("BM_StatusLine", "status line, formatted"), ("BM_Tick", "one tick's work")]


def micro_benchmark(path, quick):
    args = [path, "--benchmark_format=json"]
    if quick:
        args.append("--benchmark_min_time=0.05")
    result = subprocess.run(args, check=True, capture_output=True, text=True)
    return {b["name"]: b for b in json.loads(result.stdout)["benchmarks"]}


def add_arguments(parser):
    parser.add_argument("--micro", help="the micro-benchmark (default: bench/polejump_tick_bench in the build "
                                        "folder)")


def run(args, report):
    micro = args.micro or os.path.join(args.build, "bench", "polejump_tick_bench")
    if not os.access(micro, os.X_OK):
        raise SystemExit(f"{micro} not built: Google Benchmark missing (libbenchmark-dev), or no "
                         "-DPOLEJUMP_BENCH=ON")
    benchmarks = micro_benchmark(micro, args.quick)
    rows = []
    for name, label in PARTS:
        b = benchmarks[name]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        ns = b["cpu_time"] * scale
        report.figures[name] = ns
        if name == "BM_Tick":
            rows.append([label, f"{ns:,.0f} ns", "< 20,000 ns", "yes" if ns < TARGET_NS else "NO"])
        else:
            rows.append([label, f"{ns:,.0f} ns", "", ""])
    report.table("A tick's work, CPU time", ["measure", "result", "target", "met"], rows)
