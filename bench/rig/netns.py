"""A delayed link between network namespaces of their own (class
FarNetwork): TCP itself sees the distance, where on loopback its peer is a
relay one hop away."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile


class FarNetwork:
    """Three network namespaces of their own: the client's and the server's,
    each with a veth device to the wire's, where two bridges meet through
    vde_switch and wirefilter. Each packet waits half the round trip there
    each way (and, with a rate, the line carries at most that many bytes a
    second each way, 16 KB queued at most): TCP itself sees the distance.
    The addresses are in the loopback range (127.77.0.1 the client, .2 the
    server) on the veth devices, which the namespaces allow
    (route_localnet); their own loopback devices stay down, so that the
    range is not theirs. All of it goes with close."""

    CLIENT, SERVER = "127.77.0.1", "127.77.0.2"

    def __init__(self, rtt, rate):
        tag = f"pjfar{os.getpid()}"
        self.client, self.server, self.wire = tag + "c", tag + "s", tag + "w"
        self.dir = tempfile.mkdtemp(prefix="polejump-far-")
        self.filter = None
        made = []
        try:
            for ns in (self.client, self.server, self.wire):
                sh("ip", "netns", "add", ns)
                made.append(ns)
            sh("ip", "link", "add", "c0", "netns", self.client, "type", "veth", "peer", "name", "wc", "netns", self.wire)
            sh("ip", "link", "add", "s0", "netns", self.server, "type", "veth", "peer", "name", "ws", "netns", self.wire)
            w = ("ip", "-n", self.wire)
            for tap in ("ta", "tb"):
                sh(*w, "tuntap", "add", tap, "mode", "tap")
            for bridge, ports in (("brs", ("ws", "ta")), ("brc", ("wc", "tb"))):
                sh(*w, "link", "add", bridge, "type", "bridge")
                for port in ports:
                    sh(*w, "link", "set", port, "master", bridge)
            for device in ("ws", "ta", "brs", "wc", "tb", "brc"):
                sh(*w, "link", "set", device, "up")
            for ns, device, address in ((self.client, "c0", self.CLIENT), (self.server, "s0", self.SERVER)):
                for conf in ("all", "default", device):
                    sh("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv4.conf.{conf}.route_localnet=1")
                sh("ip", "-n", ns, "addr", "add", address + "/24", "dev", device)
                sh("ip", "-n", ns, "link", "set", device, "up")
            switch = os.path.join(self.dir, "switch")
            self.switch_pid = os.path.join(self.dir, "switch.pid")
            with open(os.path.join(self.dir, "switch.log"), "w") as log:
                subprocess.run(["ip", "netns", "exec", self.wire, "vde_switch", "--daemon", "--hub", "--tap", "ta",
                                "--sock", switch, "--pidfile", self.switch_pid],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
            line = ["-d", f"{rtt * 1000 / 2:g}"]
            if rate is not None:
                line += ["-b", f"LR{rate}", "-c", "16384"]
            # wirefilter reads its management commands from its input, and
            # ends when it closes: a pipe held open until close.
            self.filter = subprocess.Popen(
                ["ip", "netns", "exec", self.wire, "wirefilter", "-v", f"{switch}:tap://tb", *line],
                stdin=subprocess.PIPE, stdout=open(os.path.join(self.dir, "filter.log"), "w"),
                stderr=subprocess.STDOUT)
            self.made = made
            self.wait_for_link()
        except BaseException:
            self.made = made
            self.close()
            raise

    def wait_for_link(self):
        """Until a TCP connection goes through (the bridges learn, the
        filter starts): a listener in the server's namespace, a connection
        from the client's."""
        probe = ("import socket,sys,time\n"
                 "end = time.monotonic() + float(sys.argv[2])\n"
                 "while True:\n"
                 "    try:\n"
                 "        socket.create_connection((sys.argv[1], 9), timeout=1).close(); break\n"
                 "    except OSError:\n"
                 "        if time.monotonic() > end: sys.exit(1)\n"
                 "        time.sleep(0.05)\n")
        listener = subprocess.Popen(
            ["ip", "netns", "exec", self.server, sys.executable, "-c",
             "import socket,sys\ns = socket.socket(); s.bind((sys.argv[1], 9)); s.listen(); "
             "print(flush=True); s.accept()", self.SERVER],
            stdout=subprocess.PIPE)
        try:
            listener.stdout.readline()
            if subprocess.run(["ip", "netns", "exec", self.client, sys.executable, "-c", probe,
                               self.SERVER, "10"]).returncode != 0:
                raise RuntimeError("no connection through the delayed link")
        finally:
            listener.kill()
            listener.wait()

    def bytes_toward_client(self):
        text = subprocess.run(["ip", "netns", "exec", self.wire, "cat", "/sys/class/net/wc/statistics/tx_bytes"],
                              capture_output=True, text=True, check=True).stdout
        return int(text)

    @property
    def bytes(self):
        return self.bytes_toward_client()

    def close(self):
        if self.filter:
            self.filter.kill()
            self.filter.wait()
        try:
            with open(self.switch_pid) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        except (OSError, ValueError, AttributeError):
            pass
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def sh(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


def far_network_possible():
    """The namespaces need root, ip and Debian's vde-switch and
    vde-wirefilter."""
    return os.geteuid() == 0 and all(shutil.which(t) for t in ("ip", "vde_switch", "wirefilter"))


