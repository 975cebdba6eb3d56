"""The private sshd servers of the scenarios, on loopback addresses, each
with a config, a host key and a folder of its own made afresh, gone again
with the run:

- Host: the product's recipe (packaging/ssh: the drop-in, the login shell
  and the limits for strangers at the door), as a host has it, with a
  throwaway account for the players; its servers are what players log in
  to (the many players, the flood).
- KeyLogin: the least that runs the game over ssh for one player, who logs
  in by key as the harness's own user, ForceCommand the game (key to
  screen and the far links, whose earlier figures were taken so).
- Balancer: HAProxy in front of several hosts, as the shipped sample.

Sshd is one server process of either kind."""

import os
import pwd
import shutil
import subprocess
import tempfile
import time

from rig.procs import free_port, pinned, stop_tree, tree, wait_for_listener

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SSHD = "/usr/sbin/sshd"
ACCOUNT = "pjbench"  # the players' account on the private server

DEBIAN_DEFAULTS = """\
KbdInteractiveAuthentication no
UsePAM yes
X11Forwarding yes
PrintMotd no
AcceptEnv LANG LC_*
Subsystem sftp /usr/lib/openssh/sftp-server
"""

# Before the drop-in existed: the least that lets a player in with no
# password and no key and runs the game alone.
MINIMAL = """\
UsePAM no
PubkeyAuthentication no
KbdInteractiveAuthentication no
PasswordAuthentication no
PrintMotd no
Match User {account}
\tPasswordAuthentication yes
\tPermitEmptyPasswords yes
\tForceCommand exec {game}
\tPermitTTY yes
\tPermitUserRC no
\tDisableForwarding yes
\tMaxSessions 1
"""

RECIPE = os.path.join(ROOT, "packaging", "ssh")  # the drop-in, login shell and sshd-limits (--recipe)
CAPACITY_FILE = "/etc/polejump/capacity"  # where the login shell finds the host's capacity
SLOTS = "/var/lib/polejump/slots"  # and its slots


def ssh_possible():
    """A private sshd needs Debian's openssh-server, and root for the
    account it logs in (and its privilege separation)."""
    return os.geteuid() == 0 and os.access(SSHD, os.X_OK)


class Folder:
    """A private folder with a host key, which stop() takes away."""

    def __init__(self, prefix, mode):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.folder, mode)
        self.key = os.path.join(self.folder, "host_key")
        keygen(self.key)

    def stop(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)


class Host(Folder):
    """What every private sshd shares: a folder with the game, the login
    shell, the drop-in and one host key, and the players' account; stop()
    takes all of it away again.

    With the project's drop-in (packaging/ssh/polejump.conf and its login
    shell), each sshd's config is Debian's default sshd_config with the
    drop-in included, as on a host, and only three things changed so that it
    stays apart from any real installation: the account's name, and the
    paths of the login shell and of the game, which are copies in the private
    folder (the game the one just built). Every setting of the drop-in and
    every limit of the login shell is as shipped. The global limits for
    strangers at the door come first, as add-account writes them to
    sshd_config.d: what the recipe's sshd-limits prints for the capacity
    (and none from one address behind a balancer, as the recipe says there),
    where the recipe has it. --sshd-option lines go before the Include, as
    a host's global settings would.

    With seats > 1 each sshd of a fleet gets a login shell, a capacity and
    slots of its own (seat 0, 1, ...), as each of three machines would have:
    one shared folder of slots would make the fleet hold one host's
    capacity. One account has one login shell, so the account's shell is
    then /bin/sh, which runs each sshd's ForceCommand, its own copy of the
    login shell (which ignores what it is given)."""

    def __init__(self, game, minimal=False, options=(), capacity=1000, recipe=RECIPE, per_source="10",
                 seats=1):
        super().__init__("polejump-ssh-players-", 0o755)
        self.account_made = False
        self.game = os.path.join(self.folder, "polejump")
        shutil.copy(game, self.game)
        os.chmod(self.game, 0o755)
        self.options = "".join(line + "\n" for line in options)
        DROPIN = os.path.join(recipe, "polejump.conf")
        LOGIN_SHELL = os.path.join(recipe, "login-shell")
        limits = os.path.join(recipe, "sshd-limits")
        self.recipe = "drop-in" if not minimal and os.path.exists(DROPIN) and os.path.exists(LOGIN_SHELL) else "minimal"
        self.limits = ""
        if self.recipe == "drop-in" and os.path.exists(limits):
            self.limits = subprocess.run(["sh", limits, str(capacity), per_source], check=True,
                                         capture_output=True, text=True).stdout
        self.seats = []  # (login shell, slots) of each host that keeps its own
        self.bodies = []  # each seat's sshd config body, after the limits
        if self.recipe == "drop-in":
            for seat in range(seats):
                self.bodies.append(self.limits + self.make_seat(recipe, capacity,
                                                                "" if seats == 1 else f"-{seat + 1}"))
            # One account has one login shell; where each host keeps its
            # own slots, each sshd's ForceCommand names its own copy, run
            # by /bin/sh -c (the login shell ignores what it is given).
            self.shell = self.seats[0][0] if seats == 1 else "/bin/sh"
            self.body = self.bodies[0]
        else:
            self.shell = "/bin/sh"
            self.body = MINIMAL.format(account=ACCOUNT, game=self.game)

    def make_seat(self, recipe, capacity, suffix):
        """A login shell, a capacity, slots and a drop-in of their own, as
        on one host: the drop-in's Include line and the defaults after it."""
        DROPIN = os.path.join(recipe, "polejump.conf")
        LOGIN_SHELL = os.path.join(recipe, "login-shell")
        shell = os.path.join(self.folder, f"login-shell{suffix}")
        with open(LOGIN_SHELL) as f:
            text = f.read()
        assert "/usr/games/polejump" in text, "the login shell no longer names /usr/games/polejump"
        text = text.replace("/usr/games/polejump", self.game)
        # The host's capacity and its slots (a file a player, locked
        # while a game runs), where the login shell keeps to them:
        # private ones here, as many as the most players asked for.
        assert CAPACITY_FILE in text and SLOTS in text, \
            "the login shell no longer names its capacity and slots"
        slots = os.path.join(self.folder, f"slots{suffix}")
        capacity_file = os.path.join(self.folder, f"capacity{suffix}")
        with open(capacity_file, "w") as f:
            f.write(f"{capacity}\n")
        os.chmod(capacity_file, 0o644)
        os.mkdir(slots)
        for number in range(1, capacity + 1):
            open(os.path.join(slots, str(number)), "w").close()
        text = text.replace(CAPACITY_FILE, capacity_file).replace(SLOTS, slots)
        with open(shell, "w") as f:
            f.write(text)
        os.chmod(shell, 0o755)
        with open(DROPIN) as f:
            text = f.read()
        assert "Match User polejump" in text and "/usr/share/polejump/ssh/login-shell" in text, \
            "the drop-in no longer has the lines this benchmark changes"
        dropin = os.path.join(self.folder, f"polejump{suffix}.conf")
        with open(dropin, "w") as f:
            f.write(text.replace("Match User polejump", f"Match User {ACCOUNT}")
                    .replace("/usr/share/polejump/ssh/login-shell", shell))
        self.seats.append((shell, slots))
        return f"Include {dropin}\n" + DEBIAN_DEFAULTS

    def make_account(self):
        try:
            pwd.getpwnam(ACCOUNT)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", self.folder,
                            "--shell", self.shell, ACCOUNT], check=True)
            self.account_made = True
        subprocess.run(["usermod", "--shell", self.shell, "--home", self.folder, ACCOUNT], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["passwd", "-q", "-d", ACCOUNT], check=True, stdout=subprocess.DEVNULL)
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation folder
        group = pwd.getpwnam(ACCOUNT).pw_gid
        for _, slots in self.seats:  # the account's group may read them, as add-account leaves them
            for path in [slots] + [os.path.join(slots, n) for n in os.listdir(slots)]:
                os.chown(path, 0, group)
                os.chmod(path, 0o750 if path == slots else 0o440)

    def server(self, address="127.0.0.1", cpus=None, seat=0):
        """A private sshd of this host on a loopback address, only the
        players' account let in, with the login shell, capacity and slots
        of seat where the host keeps several; start() it."""
        body = self.bodies[seat] if self.bodies else self.body
        return Sshd(self, f"AllowUsers {ACCOUNT}\n" + self.options + body, address, cpus=cpus)

    def client(self, port, address="127.0.0.1", options=(), own_source=False):
        """ssh's command line for a player; with own_source, from the
        harness's address for each player ({source})."""
        extra = [arg for option in options for arg in ("-o", option)]
        if own_source:
            extra += ["-b", "{source}"]
        return ["ssh", "-F", "/dev/null", "-p", str(port), "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "-o", "BatchMode=yes"] + extra + [f"{ACCOUNT}@{address}"]

    def stop(self):
        if self.account_made:
            subprocess.run(["userdel", ACCOUNT], check=False)
            self.account_made = False
        super().stop()


class Sshd:
    """One private sshd of a host (Host or KeyLogin) on a loopback address,
    its config the host's lines after its own address, port, host key and
    pid file; started under prefix (as `ip netns exec NS`) and kept to the
    processors cpus where given. A port found free may be taken by another
    run's sshd before this one binds it (several runs start at once): sshd
    then ends at once, and it is tried again on another port. It writes its
    pid file once it listens."""

    def __init__(self, host, body, address="127.0.0.1", prefix=(), cpus=None):
        self.host, self.body, self.address = host, body, address
        self.prefix, self.cpus = tuple(prefix), cpus
        self.process = None
        self.port = None
        name = address.replace(".", "-")
        self.config = os.path.join(host.folder, f"sshd_config-{name}")
        self.log = os.path.join(host.folder, f"sshd-{name}.log")
        self.pid_file = os.path.join(host.folder, f"sshd-{name}.pid")

    def start(self):
        # sshd's privilege separation wants its empty directory (made by the
        # package's service, which these runs do not start).
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for attempt in range(5):
            # A namespace of its own has its own ports: any number will do.
            self.port = free_port("127.0.0.1" if self.prefix else self.address)
            with open(self.config, "w") as f:
                f.write(f"ListenAddress {self.address}\nPort {self.port}\nHostKey {self.host.key}\n"
                        f"PidFile {self.pid_file}\n" + self.body)
            if os.path.exists(self.pid_file):
                os.remove(self.pid_file)
            self.process = subprocess.Popen([*self.prefix, SSHD, "-D", "-f", self.config, "-E", self.log],
                                            stdin=subprocess.DEVNULL, start_new_session=True,
                                            preexec_fn=pinned(self.cpus))
            deadline = time.monotonic() + 10
            while self.process.poll() is None and not os.path.exists(self.pid_file):
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("sshd did not start: " + read_log(self.log))
                time.sleep(0.02)
            if self.process.poll() is None:
                return self
        raise RuntimeError("sshd did not start: no port it could listen on: " + read_log(self.log))

    def sessions(self):
        """Processes under the listener: what is left of players' sessions."""
        if not self.process:
            return set()
        return tree(self.process.pid) - {self.process.pid}

    def stop(self):
        """The listener and its sessions too, each with its game."""
        stop_tree(self.process)
        self.process = None


def read_log(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


class KeyLogin(Folder):
    """The least that runs the game over ssh for one player: the harness's
    own user logs in by a key of its own, no password, no PAM, and the
    game is the ForceCommand, in a folder that only root reads."""

    def __init__(self, game):
        super().__init__("polejump-k2s-", 0o700)
        self.client_key = os.path.join(self.folder, "client_key")
        keygen(self.client_key)
        authorized = os.path.join(self.folder, "authorized_keys")
        shutil.copy(self.client_key + ".pub", authorized)
        self.body = f"""AuthorizedKeysFile {authorized}
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
AllowTcpForwarding no
X11Forwarding no
PermitUserEnvironment no
ForceCommand env TERM=xterm {os.path.abspath(game)}
"""

    def server(self, address="127.0.0.1", prefix=()):
        return Sshd(self, self.body, address, prefix)

    def client(self, port, address="127.0.0.1"):
        return ["ssh", "-tt", "-p", str(port), "-i", self.client_key, "-F", "/dev/null",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", f"{os.environ.get('USER', 'root')}@{address}"]


BALANCER = """\
global
\tmaxconn 8000
defaults
\tmode tcp
\ttimeout connect 1s
\ttimeout client 1m
\ttimeout server 1m
\ttimeout queue 10s
\ttimeout check 700ms
frontend players
\tbind 127.0.0.1:{port}
\tstick-table type ip size 1m expire 10m store conn_cur,conn_rate(1m)
\ttcp-request connection track-sc0 src
\ttcp-request connection reject if {{ sc0_conn_cur gt {per_source} }}
\ttcp-request connection reject if {{ sc0_conn_rate gt {per_source_rate} }}
\tdefault_backend hosts
backend hosts
\tbalance leastconn
\toption tcp-check
\ttcp-check connect
\ttcp-check expect rstring ^SSH-2\\.0-
\tdefault-server check inter 1s fastinter 250ms fall 2 rise 2 maxconn {per_host}
{servers}"""


class Balancer:
    def __init__(self, folder, servers, cpus=None, per_host=2000, per_source=10000, per_source_rate=100000):
        self.port = free_port()
        self.cpus = cpus
        self.process = None
        self.config = os.path.join(folder, "haproxy.cfg")
        lines = "".join(f"\tserver host{i + 1} {s.address}:{s.port}\n" for i, s in enumerate(servers))
        with open(self.config, "w") as f:
            f.write(BALANCER.format(port=self.port, per_source=per_source, per_source_rate=per_source_rate,
                                    per_host=per_host, servers=lines))

    def start(self):
        subprocess.run(["haproxy", "-c", "-q", "-f", self.config], check=True)
        self.process = subprocess.Popen(["haproxy", "-db", "-f", self.config], start_new_session=True,
                                        preexec_fn=pinned(self.cpus), stdout=subprocess.DEVNULL)
        wait_for_listener(self.process, "127.0.0.1", self.port, None, "haproxy")

    def stop(self):
        stop_tree(self.process)
        self.process = None


def sessions(servers):
    return set().union(*(s.sessions() for s in servers))


def wait_for_sessions_to_end(servers, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not sessions(servers):
            return True
        time.sleep(0.1)
    return False
