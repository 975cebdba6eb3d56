// The console operations on a POSIX terminal, with the standard library and
// POSIX calls only.
//
// Terminal modes: only ICANON (read a key at once, without waiting for
// Enter) and ECHO (do not print the key) are cleared. ISIG stays on, so
// Ctrl-C, Ctrl-\ and Ctrl-Z still reach us as signals; OPOST stays on, so
// "\n" still returns the carriage. Standard input that is not a terminal is
// read as keys without touching any modes.
//
// Escape sequences written, where standard output is a terminal:
//   ESC [ ? 1049 h / l   enter / leave the alternate screen
//   ESC [ ? 25 l / h     hide / show the cursor
// and always, as the game's own output:
//   ESC [ H              cursor to the top-left corner
//   ESC [ 2 J            erase the whole screen
//
// Every way out undoes game mode: a normal exit (atexit), input at end of
// file or failing, output failing, and SIGINT, SIGQUIT, SIGTERM and SIGHUP,
// after which the process still ends by that signal. Ctrl-Z restores the
// terminal while stopped and re-enters game mode after `fg`, repainting the
// whole screen. A signal the program inherited as ignored stays ignored.
// Handlers call only async-signal-safe functions.

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console/console.h"

namespace {

constexpr int inputFd = STDIN_FILENO;
constexpr int outputFd = STDOUT_FILENO;
constexpr int fatalSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

constexpr char enterScreen[] = "\x1b[?1049h\x1b[?25l";
constexpr char leaveScreen[] = "\x1b[?25h\x1b[?1049l";
constexpr char homeCursor[] = "\x1b[H";
constexpr char homeAndErase[] = "\x1b[H\x1b[2J";

termios savedModes;
termios gameModes;
bool inputIsTerminal = false;
bool outputIsTerminal = false;
volatile sig_atomic_t inGameMode = 0;
volatile sig_atomic_t repaintPending = 0;

// Output waiting to be written, and a copy of everything written since the
// screen was last cleared or the cursor last sent home: what the screen
// shows, so that it can be drawn again after a stop or a resize.
char output[16384];
int outputLength = 0;
char screen[8192];
int screenLength = 0;

// Writes all of text, retrying on EINTR and short writes. Safe in a
// signal handler. False when the output has failed for good.
bool writeAll(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(outputFd, text, length);
        if (n > 0) {
            text += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{outputFd, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

void enterGameMode() {
    if (inputIsTerminal) tcsetattr(inputFd, TCSANOW, &gameModes);
    if (outputIsTerminal) writeAll(enterScreen, sizeof enterScreen - 1);
    inGameMode = 1;
}

// Puts the terminal back as the program found it. Safe to call twice and
// safe in a signal handler.
void leaveGameMode() {
    if (!inGameMode) return;
    inGameMode = 0;
    if (outputIsTerminal) writeAll(leaveScreen, sizeof leaveScreen - 1);
    if (inputIsTerminal) tcsetattr(inputFd, TCSANOW, &savedModes);
}

void leaveGameModeAtExit() { leaveGameMode(); }

// Input ended or output failed: the terminal has gone. Nothing more can be
// shown, so restore what can be restored and end quietly.
[[noreturn]] void endProgram() {
    leaveGameMode();
    std::exit(0);
}

void setHandler(int sig, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait for a key wakes up, so it can repaint.
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
}

bool inheritedIgnore(int sig) {
    struct sigaction current{};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

void onFatalSignal(int sig) {
    leaveGameMode();
    signal(sig, SIG_DFL);
    // Still blocked while we are in here; delivered, and fatal, on return.
    raise(sig);
}

void onStopSignal(int sig) {
    const int savedErrno = errno;
    leaveGameMode();
    signal(sig, SIG_DFL);
    sigset_t stopOnly;
    sigemptyset(&stopOnly);
    sigaddset(&stopOnly, sig);
    sigprocmask(SIG_UNBLOCK, &stopOnly, nullptr);
    raise(sig);  // stops here until SIGCONT
    setHandler(sig, onStopSignal);
    enterGameMode();
    repaintPending = 1;
    errno = savedErrno;
}

void onContinueOrResize(int) { repaintPending = 1; }

void flushOutput() {
    if (outputLength == 0) return;
    const int length = outputLength;
    outputLength = 0;
    if (!writeAll(output, static_cast<size_t>(length))) endProgram();
}

// Appends bytes to the output without counting them as screen content.
void appendRaw(const char* text, int length) {
    if (length > int(sizeof output) - outputLength) flushOutput();
    if (length > int(sizeof output)) {
        if (!writeAll(text, static_cast<size_t>(length))) endProgram();
        return;
    }
    std::memcpy(output + outputLength, text, static_cast<size_t>(length));
    outputLength += length;
}

// Draws the last screen again from a blank one.
void repaint() {
    repaintPending = 0;
    appendRaw(homeAndErase, sizeof homeAndErase - 1);
    appendRaw(screen, screenLength);
    flushOutput();
}

}  // namespace

void openConsole() {
    inputIsTerminal = isatty(inputFd) && tcgetattr(inputFd, &savedModes) == 0;
    outputIsTerminal = isatty(outputFd);
    if (inputIsTerminal) {
        gameModes = savedModes;
        gameModes.c_lflag &= ~tcflag_t(ICANON | ECHO);
        gameModes.c_cc[VMIN] = 1;
        gameModes.c_cc[VTIME] = 0;
    }

    // A closed pipe or terminal shows up as a failed write, not as a signal
    // that would end us before the terminal is restored.
    signal(SIGPIPE, SIG_IGN);
    for (int sig : fatalSignals)
        if (!inheritedIgnore(sig)) setHandler(sig, onFatalSignal);
    if (!inheritedIgnore(SIGTSTP)) setHandler(SIGTSTP, onStopSignal);
    setHandler(SIGCONT, onContinueOrResize);
    setHandler(SIGWINCH, onContinueOrResize);
    std::atexit(leaveGameModeAtExit);

    enterGameMode();
}

bool keyWaiting() {
    pollfd ready{inputFd, POLLIN, 0};
    // End of input or a hang-up counts as waiting: the read that follows
    // finds it and ends the program.
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int readKey() {
    for (;;) {
        // Show everything before waiting. A key that is already there is read
        // without a flush, so that a jump does not split a tick's output into
        // two writes.
        if (!keyWaiting()) flushOutput();
        unsigned char code = 0;
        const ssize_t n = read(inputFd, &code, 1);
        if (n == 1) return code;
        if (n < 0 && errno == EINTR) {
            if (repaintPending) repaint();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{inputFd, POLLIN, 0};
            poll(&ready, 1, -1);
            continue;
        }
        endProgram();
    }
}

void clearConsole() {
    appendRaw(homeAndErase, sizeof homeAndErase - 1);
    screenLength = 0;
    repaintPending = 0;
}

void cursorToTopLeft() {
    // After a stop or a resize the screen may hold anything: start blank.
    if (repaintPending) {
        repaintPending = 0;
        appendRaw(homeAndErase, sizeof homeAndErase - 1);
    } else {
        appendRaw(homeCursor, sizeof homeCursor - 1);
    }
    screenLength = 0;
}

void sleepMillis(int ms) {
    flushOutput();
    if (ms <= 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

long long clockMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void writeText(const char* text, int length) {
    if (length <= 0) return;
    appendRaw(text, length);
    const int room = int(sizeof screen) - screenLength;
    const int kept = length < room ? length : room;
    std::memcpy(screen + screenLength, text, static_cast<size_t>(kept));
    screenLength += kept;
}

void printText(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    writeText(text, n < int(sizeof text) ? n : int(sizeof text) - 1);
}
