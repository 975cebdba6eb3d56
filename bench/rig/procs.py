"""Processes as the kernel counts them (/proc), processors to keep them to,
and the small sums the scenarios share."""

import os
import signal
import socket
import subprocess
import time


def read_proc(pid, name):
    with open(f"/proc/{pid}/{name}") as f:
        return f.read()


def cpu_ns(pid):
    """CPU time of the whole process so far, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def run_delay_ns(pid):
    """Time the process has spent ready to run but waiting for a CPU."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[1])


def _io(pid):
    return dict(line.split(": ") for line in read_proc(pid, "io").splitlines())


def io_counts(pid):
    """Write calls and bytes written so far (syscw, wchar)."""
    fields = _io(pid)
    return int(fields["syscw"]), int(fields["wchar"])


def read_calls(pid):
    return int(_io(pid)["syscr"])


def peak_memory_kib(pid):
    for line in read_proc(pid, "status").splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/PID/status")


def proc_fields(pid, name):
    """Fields of /proc/PID/NAME as 'key: value' lines, as ints where they
    are; none of a process that has gone."""
    fields = {}
    try:
        with open(f"/proc/{pid}/{name}") as f:
            for line in f:
                key, _, value = line.partition(":")
                parts = value.split()
                if parts and parts[0].isdigit():
                    fields[key.strip()] = int(parts[0])
    except OSError:
        pass
    return fields


def cpu_ticks(pid):
    """utime + stime of a process in clock ticks, None once it has gone."""
    try:
        text = read_proc(pid, "stat")
    except OSError:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return int(rest[11]) + int(rest[12])


def children_map():
    """Every process's parent, from /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            text = read_proc(name, "stat")
        except OSError:
            continue
        parents[int(name)] = int(text[text.rindex(")") + 2:].split()[1])
    return parents


def tree(root):
    """The process and everything under it."""
    parents = children_map()
    found, grew = {root}, True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grew = True
    return found


def comm(pid):
    try:
        return read_proc(pid, "comm").strip()
    except OSError:
        return ""


def alive(pid):
    """Not yet ended (a zombie, ended but not waited for, counts as ended)."""
    try:
        text = read_proc(pid, "stat")
    except OSError:
        return False
    return text[text.rindex(")") + 2:].split()[0] != "Z"


def stop_tree(process, seconds=2.0):
    """Ends a process started with Popen and everything under it: all of it
    is told to end (SIGTERM), and what has not ended within seconds after
    the process itself is killed. Everything under it, not only the
    process: a private sshd's sessions whose clients have gone may never
    hear of it (over the delayed link between namespaces a client's FIN can
    still wait in the wire's queue when the namespaces are taken down), and
    would keep their games running for as long as TCP tries."""
    if not process:
        return
    pids = tree(process.pid)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=3)
    except subprocess.TimeoutExpired:
        pass
    deadline = time.monotonic() + seconds
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.02)
    for pid in pids:
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    process.wait()


def cpu_list(text):
    """'1' or '0,2-3' as a set of processor numbers."""
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            first, last = part.split("-")
            cpus.update(range(int(first), int(last) + 1))
        elif part:
            cpus.add(int(part))
    return cpus


def pinned(cpus):
    """For Popen: the process and all it starts keep to these processors."""
    if not cpus:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def free_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_for_listener(process, address, port, log, name):
    """Until a TCP connection to address:port goes through."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{name} ended at once: " + (open(log).read() if log and os.path.exists(log) else ""))
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{name} did not listen within 10 s")


def percentile(values, p):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(p / 100 * len(ordered)) - 1))
    return ordered[index]


def interrupt_on_signals():
    """SIGINT, SIGTERM and SIGHUP raise KeyboardInterrupt, once, so that
    what a run started is taken away however it is ended."""
    def stop(signum, frame):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)  # once is enough: clean up now
        raise KeyboardInterrupt
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
