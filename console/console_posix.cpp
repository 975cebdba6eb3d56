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
//   CAN                  ends any sequence a signal cut short, before leaving
// and always, as the game's own output:
//   ESC [ H              cursor to the top-left corner
//   ESC [ 2 J            erase the whole screen
//
// Every way out undoes game mode: a normal exit (atexit), input at end of
// file or failing, output failing, and SIGINT, SIGQUIT, SIGTERM and SIGHUP,
// after which the process still ends by that signal. Input that ends or
// fails before the first key is a missing keyboard: status 1, and a line on
// standard error once the terminal is restored. Ctrl-Z restores the
// terminal while stopped and re-enters game mode after `fg`, repainting the
// whole screen and noting the absence for consoleResumed. A signal the
// program inherited as ignored stays ignored.
//
// Signal handlers call only async-signal-safe functions. Those for SIGCONT
// and SIGWINCH only record what happened and write a byte to a pipe (the
// self-pipe), which wakes whatever wait is in progress; the waits themselves
// are poll calls on that pipe and the input, so nothing ever spins.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console/console.h"

namespace {

// ---------------------------------------------------------------- state

constexpr int inputFd = STDIN_FILENO;
constexpr int outputFd = STDOUT_FILENO;
constexpr int fatalSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

constexpr char enterScreen[] = "\x1b[?1049h\x1b[?25l";
constexpr char leaveScreen[] = "\x18\x1b[?25h\x1b[?1049l";
constexpr char homeCursor[] = "\x1b[H";
constexpr char homeAndErase[] = "\x1b[H\x1b[2J";

termios savedModes;
termios gameModes;
bool inputIsTerminal = false;
bool outputIsTerminal = false;
volatile sig_atomic_t inGameMode = 0;
// The screen may hold anything (after a stop or a resize): the next frame
// starts from a blank screen, and a wait for a key draws the last screen
// again.
volatile sig_atomic_t repaintPending = 0;
// The window may have changed size since it was last measured.
volatile sig_atomic_t sizeChanged = 0;
// The game has been away from the screen: stopped and continued, or held
// until a too small console grew. Read and cleared by consoleResumed.
volatile sig_atomic_t resumed = 0;
// The size the game needs, as last asked of waitForRoom; readKey's waits
// hold to it too. 0 until asked.
int roomColumns = 0;
int roomLines = 0;
// No key read yet: input that ends now means there is no keyboard.
bool keyEverRead = false;
// Written to by the handlers, polled by every wait.
int wakePipe[2] = {-1, -1};

// Output waiting to be written, and a copy of everything written since the
// screen was last cleared or the cursor last sent home: what the screen
// shows, so that it can be drawn again after a stop or a resize.
char output[16384];
int outputLength = 0;
char screen[8192];
int screenLength = 0;

// ---------------------------------------------------------------- low level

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

// The signals this file handles: blocked while game mode is entered or left
// outside a handler, and while any of its handlers runs, so that they never
// interrupt each other half way.
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fatalSignals) sigaddset(&set, sig);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGWINCH);
    return set;
}

void deriveGameModes() {
    gameModes = savedModes;
    gameModes.c_lflag &= ~tcflag_t(ICANON | ECHO);
    gameModes.c_cc[VMIN] = 1;   // a read returns as soon as one byte is there
    gameModes.c_cc[VTIME] = 0;  // and waits for it as long as it takes
}

// Safe in a signal handler. The flag is set first: a signal that arrives
// half way must still restore.
void enterGameMode() {
    inGameMode = 1;
    if (inputIsTerminal) tcsetattr(inputFd, TCSANOW, &gameModes);
    if (outputIsTerminal) writeAll(enterScreen, sizeof enterScreen - 1);
}

// Puts the terminal back as the program found it. Safe to call twice and
// safe in a signal handler.
void leaveGameMode() {
    if (!inGameMode) return;
    inGameMode = 0;
    if (outputIsTerminal) writeAll(leaveScreen, sizeof leaveScreen - 1);
    if (inputIsTerminal) {
        // From the background (a job killed after `bg`) the change would
        // stop us with SIGTTOU half way out; held off, it goes through.
        sigset_t ttou;
        sigset_t before;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &before);
        tcsetattr(inputFd, TCSANOW, &savedModes);
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
}

// Leaves game mode outside a handler, with the handled signals held off so
// that none of them finds the terminal half restored.
void leaveGameModeForGood() {
    const sigset_t held = handledSignals();
    sigprocmask(SIG_BLOCK, &held, nullptr);
    leaveGameMode();
}

void leaveGameModeAtExit() { leaveGameModeForGood(); }

// Input ended or output failed: the terminal has gone. Nothing more can be
// shown, so restore what can be restored and end quietly.
[[noreturn]] void endProgram() {
    leaveGameModeForGood();
    std::exit(0);
}

// Input has ended (error 0) or cannot be read (an errno). Before the first
// key there never was a keyboard: that is a failure, said on standard error
// once the terminal is restored. After it, the terminal has gone.
[[noreturn]] void inputGone(int error) {
    if (keyEverRead) endProgram();
    leaveGameModeForGood();
    if (error == 0)
        std::fprintf(stderr, "polejump: no keyboard: standard input has ended\n");
    else
        std::fprintf(stderr, "polejump: no keyboard: standard input cannot be read: %s\n",
                     std::strerror(error));
    std::exit(1);
}

// Async-signal-safe; keeps errno as it was.
void wakeUp() {
    const int savedErrno = errno;
    if (wakePipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &byte, 1);
    }
    errno = savedErrno;
}

void drainWakePipe() {
    if (wakePipe[0] < 0) return;
    char bytes[64];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

void openWakePipe() {
    if (pipe(wakePipe) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        return;
    }
    for (int fd : wakePipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// ---------------------------------------------------------------- signals

void setHandler(int sig, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_mask = handledSignals();
    // No SA_RESTART: interrupted calls return, and every wait retries.
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
}

void setDefault(int sig) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

bool inheritedIgnore(int sig) {
    struct sigaction current{};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

void onFatalSignal(int sig) {
    leaveGameMode();
    setDefault(sig);
    // Still blocked while we are in here; delivered, and fatal, on return.
    raise(sig);
}

void onStopSignal(int sig) {
    const int savedErrno = errno;
    const bool wasInGameMode = inGameMode;
    leaveGameMode();
    setDefault(sig);
    sigset_t stopOnly;
    sigemptyset(&stopOnly);
    sigaddset(&stopOnly, sig);
    sigprocmask(SIG_UNBLOCK, &stopOnly, nullptr);
    raise(sig);  // stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &stopOnly, nullptr);
    setHandler(sig, onStopSignal);
    if (wasInGameMode) {
        // The user may have changed the modes while we were stopped: those
        // are the ones to give back on the way out.
        if (inputIsTerminal && tcgetattr(inputFd, &savedModes) == 0) deriveGameModes();
        enterGameMode();
    }
    if (wasInGameMode) resumed = 1;
    // The window may have been resized while we were not in the foreground.
    repaintPending = outputIsTerminal;
    sizeChanged = outputIsTerminal;
    wakeUp();
    errno = savedErrno;
}

// Output that is not a terminal is not a screen: nothing to repaint.
void onContinueOrResize(int sig) {
    if (sig == SIGCONT && inGameMode) resumed = 1;
    repaintPending = outputIsTerminal;
    sizeChanged = outputIsTerminal;
    wakeUp();
}

// ---------------------------------------------------------------- output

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

// Waits until a handler writes to the self-pipe, or, when wantKey is set,
// until a key is waiting. Input that has ended or failed ends the program.
// True when a key is waiting.
bool waitForWakeOrKey(bool wantKey) {
    for (;;) {
        // With no events asked for, the input still reports a hang-up.
        pollfd fds[2] = {{inputFd, short(wantKey ? POLLIN : 0), 0},
                         {wakePipe[0], POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            // Without a self-pipe, the interruption itself is the wake-up.
            if (errno == EINTR && wakePipe[0] < 0) return false;
            if (errno == EINTR || errno == EAGAIN) continue;
            endProgram();
        }
        if (fds[1].revents != 0) drainWakePipe();
        if (wantKey && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
        if ((fds[0].revents & POLLNVAL) != 0) inputGone(EBADF);
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) inputGone(0);
        if (fds[1].revents != 0) return false;
    }
}

// The console's size; false when it cannot be known.
bool consoleSize(int& columns, int& lines) {
    winsize size{};
    if (ioctl(outputFd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return false;
    columns = size.ws_col;
    lines = size.ws_row;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- operations

void openConsole() {
    // A closed standard input would hand its number to the self-pipe below.
    if (fcntl(inputFd, F_GETFD) < 0) inputGone(EBADF);
    inputIsTerminal = isatty(inputFd) && tcgetattr(inputFd, &savedModes) == 0;
    outputIsTerminal = isatty(outputFd);
    if (inputIsTerminal) deriveGameModes();
    openWakePipe();

    // A closed pipe or terminal shows up as a failed write, not as a signal
    // that would end us before the terminal is restored.
    signal(SIGPIPE, SIG_IGN);

    const sigset_t held = handledSignals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &held, &before);
    for (int sig : fatalSignals)
        if (!inheritedIgnore(sig)) setHandler(sig, onFatalSignal);
    if (!inheritedIgnore(SIGTSTP)) setHandler(SIGTSTP, onStopSignal);
    setHandler(SIGCONT, onContinueOrResize);
    setHandler(SIGWINCH, onContinueOrResize);
    std::atexit(leaveGameModeAtExit);
    enterGameMode();
    sizeChanged = outputIsTerminal;  // measure before the first frame
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool keyWaiting() {
    pollfd ready{inputFd, POLLIN, 0};
    // End of input or a hang-up counts as waiting: the read that follows
    // finds it and ends the program.
    return poll(&ready, 1, 0) > 0 &&
           (ready.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int readKey() {
    for (;;) {
        // A console that became too small while we waited holds the screen
        // back until it has grown.
        if (sizeChanged && roomColumns > 0) waitForRoom(roomColumns, roomLines);
        if (repaintPending) repaint();
        // Show everything before waiting. A key that is already there is read
        // without a flush, so that a jump does not split a tick's output into
        // two writes.
        if (!keyWaiting()) {
            flushOutput();
            if (!waitForWakeOrKey(true)) continue;
        }
        unsigned char code = 0;
        const ssize_t n = read(inputFd, &code, 1);
        if (n == 1) {
            keyEverRead = true;
            return code;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        inputGone(n < 0 ? errno : 0);
    }
}

void waitForRoom(int columns, int lines) {
    roomColumns = columns;
    roomLines = lines;
    if (!sizeChanged) return;
    bool waited = false;
    for (;;) {
        // Forget earlier wake-ups before measuring: a resize from here on
        // wakes the wait below.
        drainWakePipe();
        sizeChanged = 0;
        int haveColumns = 0;
        int haveLines = 0;
        if (!consoleSize(haveColumns, haveLines) || (haveColumns >= columns && haveLines >= lines))
            break;
        waited = true;
        char notice[80];
        int length = std::snprintf(notice, sizeof notice, "Make the terminal at least %dx%d to play.",
                                   columns, lines);
        if (length < 0) length = 0;
        if (length >= int(sizeof notice)) length = int(sizeof notice) - 1;
        if (length > haveColumns) length = haveColumns;
        appendRaw(homeAndErase, sizeof homeAndErase - 1);
        appendRaw(notice, length);
        flushOutput();
        waitForWakeOrKey(false);
    }
    if (waited) {
        repaintPending = 1;
        resumed = 1;
    }
}

bool consoleResumed() {
    const bool wasAway = resumed != 0;
    resumed = 0;
    return wasAway;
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

