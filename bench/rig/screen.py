"""The player's side of a screen: a small VT terminal that answers status
requests, the game's screen as the game draws it (sizes, the status line),
a simple player, and a program started in a pseudo-terminal of a given
size whose output that terminal reads."""

import fcntl
import os
import pty
import re
import struct
import termios

ROWS, COLUMNS = 25, 80
FIELD_WIDTH, FIELD_HEIGHT = 60, 20
FOOT_ROW = FIELD_HEIGHT - 2  # the row above the ground

STATUS = re.compile(r"Speed: ([0-9.]+) km/h Score: ([0-9]+) ")
SPEED_STEP = 0.025  # km/h gained per tick


class Terminal:
    """Just enough of a VT terminal for what the game writes: text with the
    wrap at the right edge, CR, LF (scrolling at the bottom), BS, cursor
    addressing and relative moves, and erase. It answers a status request
    (ESC [ 5 n) with ESC [ 0 n once it has read everything before it, as
    every VT terminal does: the answers wait in `answers` for the reader to
    send back."""

    def __init__(self, rows, columns):
        self.rows, self.columns = rows, columns
        self.cells = [[" "] * columns for _ in range(rows)]
        self.row = self.column = 0  # column == columns: the pending wrap
        self.pending = ""  # an escape sequence not yet complete
        self.erases = 0
        self.answers = ""

    def line(self, row):
        return "".join(self.cells[row])

    def text(self):
        return "\n".join(self.line(r) for r in range(self.rows))

    def _line_feed(self):
        if self.row + 1 < self.rows:
            self.row += 1
        else:
            self.cells.pop(0)
            self.cells.append([" "] * self.columns)

    def feed(self, data):
        data = self.pending + data
        self.pending = ""
        i, n = 0, len(data)
        while i < n:
            c = data[i]
            if c == "\x1b":
                m = re.match(r"\x1b\[(\??)([0-9;]*)([@-~])", data[i:])
                if not m:
                    if len(data) - i < 16:
                        self.pending = data[i:]
                        return
                    i += 1
                    continue
                i += m.end()
                if m.group(1):
                    continue  # modes: the alternate screen, the cursor
                params = [int(p) if p else 0 for p in m.group(2).split(";")]
                count = max(params[0], 1)
                at = min(self.column, self.columns - 1)
                final = m.group(3)
                if final == "H":
                    self.row = min(count, self.rows) - 1
                    self.column = min(max(params[1], 1) if len(params) > 1 else 1, self.columns) - 1
                elif final == "A":
                    self.row, self.column = max(self.row - count, 0), at
                elif final == "B":
                    self.row, self.column = min(self.row + count, self.rows - 1), at
                elif final == "C":
                    self.column = min(at + count, self.columns - 1)
                elif final == "D":
                    self.column = max(at - count, 0)
                elif final == "n" and params[0] == 5:
                    self.answers += "\x1b[0n"
                elif final == "J" and params[0] == 2:
                    self.cells = [[" "] * self.columns for _ in range(self.rows)]
                    self.erases += 1
                continue
            i += 1
            if c == "\r":
                self.column = 0
            elif c == "\n":
                self._line_feed()
            elif c == "\b":
                self.column = max(min(self.column, self.columns - 1) - 1, 0)
            elif c >= " ":
                if self.column >= self.columns:
                    self.column = 0
                    self._line_feed()
                self.cells[self.row][self.column] = c
                self.column += 1


def on_ground(frame):
    foot = frame[FOOT_ROW]
    return len(foot) >= 5 and foot[2] == "@" and foot[4] == "@"


def should_jump(frame, speed, lead=0.0):
    """A simple player: jump when the nearest pole ahead is about half a
    jump's flight away. A jump starts at the tick after the key and clears a
    pole 6 high from its 7th to its 19th tick, so the pole should reach the
    figure's columns (1 to 5, the middle at 3) about 13 ticks after the
    key. A player on a far link sees each frame late and is heard late: lead
    is that round trip in ticks, which the player learns to jump ahead by."""
    foot = frame[FOOT_ROW]
    if len(foot) < FIELD_WIDTH or foot[2] != "@" or foot[4] != "@":
        return False  # in the air
    step = speed / 40  # columns a pole moves per tick
    ahead = [c for c in range(6, FIELD_WIDTH) if foot[c] == "$"]
    return bool(ahead) and min(ahead) + 0.5 <= 3 + (13 + lead) * step


class PtyProgram:
    """A command in a pseudo-terminal of rows by columns (0 by 0: a size the
    terminal does not tell, as a serial line's), TERM=xterm, and the
    terminal that reads it (a terminal that tells no size still has a
    screen: the usual one). `fd` is where the terminal reads and answers:
    the pseudo-terminal itself unless a subclass puts a line between."""

    def __init__(self, argv, rows=ROWS, columns=COLUMNS):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
                os.environ["TERM"] = "xterm"
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        self.pid, self.pty = pid, fd
        self.fd = fd
        self.terminal = Terminal(rows or ROWS, columns or COLUMNS)

    def take(self, text):
        """The terminal reads text, and its answers go back."""
        self.terminal.feed(text)
        if self.terminal.answers:
            os.write(self.fd, self.terminal.answers.encode())
            self.terminal.answers = ""

    def shows(self, text):
        return text in self.terminal.text()
