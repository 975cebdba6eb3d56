"""A line between the player's side and the game's: each way delayed by
half a round trip, and toward the player at most so many bytes a second
(class Line, two threads each way); on loopback TCP, a relay whose every
connection goes over such a line (class Relay).

Toward the player the line reads only as fast as a token bucket of the
given rate allows, with no more than a twentieth of a second saved up, so
that what the game writes waits in the kernel's buffers as on a real thin
line; each way, what it has read is delivered half the round trip later."""

import collections
import os
import socket
import threading
import time


class Direction:
    """One way of a Line: a reader that takes what the source has (at most
    rate bytes a second, when given) and a writer that hands each piece to
    the sink delay seconds after it was read, in order."""

    def __init__(self, source, sink, delay, rate):
        self.source, self.sink = source, sink
        self.delay, self.rate = delay, rate
        self.queue = collections.deque()  # (due time, bytes); None at the end
        self.ready = threading.Condition()
        self.bytes = 0  # delivered to the sink
        self.stopped = False
        self.threads = [threading.Thread(target=self.read, daemon=True),
                        threading.Thread(target=self.write, daemon=True)]
        for t in self.threads:
            t.start()

    def read(self):
        credit, last = 0.0, time.monotonic()
        fd = fileno(self.source)
        while not self.stopped:
            size = 65536
            if self.rate is not None:
                now = time.monotonic()
                credit = min(credit + (now - last) * self.rate, self.rate * 0.05)
                last = now
                if credit < 1:
                    time.sleep((1 - credit) / self.rate + 0.001)
                    continue
                size = int(credit)
            try:
                data = os.read(fd, size)
            except OSError:
                data = b""
            if self.rate is not None:
                credit -= len(data)
            with self.ready:
                self.queue.append((time.monotonic() + self.delay, data or None))
                self.ready.notify()
            if not data:
                return

    def write(self):
        fd = fileno(self.sink)
        while True:
            with self.ready:
                while not self.stopped and (not self.queue or self.queue[0][0] > time.monotonic()):
                    self.ready.wait(self.queue[0][0] - time.monotonic() if self.queue else None)
                if self.stopped:
                    return
                now = time.monotonic()
                pieces = []
                while self.queue and self.queue[0][0] <= now:
                    pieces.append(self.queue.popleft()[1])
            for data in pieces:
                if data is None:
                    if isinstance(self.sink, socket.socket):
                        try:
                            self.sink.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                    return
                try:
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
                except OSError:
                    return
                self.bytes += len(data)


def fileno(end):
    return end if isinstance(end, int) else end.fileno()


class Line:
    """A line between the player's side and the game's (sockets or a
    pseudo-terminal's descriptor): each way delayed by half the round trip
    rtt (seconds), and toward the player at most rate bytes a second when
    rate is given; toward the game keys and answers go as they come."""

    def __init__(self, player, game, rtt=0.0, rate=None):
        self.down = Direction(game, player, rtt / 2, rate)
        self.up = Direction(player, game, rtt / 2, None)

    @property
    def bytes(self):
        """The bytes carried toward the player so far."""
        return self.down.bytes

    def stop(self):
        """Ends the line: nothing more is read (a reader in the middle of a
        read ends after it) or delivered."""
        for d in (self.down, self.up):
            with d.ready:
                d.stopped = True
                d.ready.notify()

    def join(self, timeout):
        end = time.monotonic() + timeout
        for t in self.down.threads + self.up.threads:
            t.join(max(0.0, end - time.monotonic()))


class Relay:
    """A TCP relay on loopback whose connections each go over a Line: the
    client is the player's side, the target port the game's."""

    def __init__(self, target_port, rate, rtt=0.0):
        self.target_port, self.rate, self.rtt = target_port, rate, rtt
        self.lines = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self.accept, daemon=True).start()

    @property
    def bytes(self):
        return sum(line.bytes for line in self.lines)

    def accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.lines.append(Line(client, server, self.rtt, self.rate))

    def close(self):
        self.closed = True
        self.listener.close()


