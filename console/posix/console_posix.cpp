// The console operations on a POSIX terminal, with the standard library and
// POSIX calls only.
//
// Game modes, changed from the modes found and nothing else (each flag's
// reason is where the modes are made): ICANON, ECHO, IEXTEN and IXON are
// cleared, VMIN is 1 and VTIME 0; ISIG, OPOST and ONLCR are set. On the way
// out the modes found are given back exactly. Standard input that is not a
// terminal is read as keys without touching any modes.
//
// Output goes through the screen model shared by every VT terminal
// (vt_screen.h): on a terminal only what has changed is sent, in one write
// per flush; output that is not a terminal gets the plain stream. Where
// standard output is a terminal the game plays on the alternate screen with
// the cursor hidden (vtEnterScreen, vtLeaveScreen).
//
// No write to a terminal holds the game up: a slow line, a full pty or
// socket behind it, or a terminal that has stopped reading. In game mode
// the terminal's output is non-blocking (O_NONBLOCK on its open file
// description), so a write takes what the terminal has room for and the
// rest waits in the screen model, which sends it as room comes (the sleep
// and the waits for a key watch the output for it) and holds later flushes
// meanwhile: the world keeps its pace and the latest frame goes once the
// line frees. The description is shared with standard input and with the
// shell, which must never find it non-blocking: the flag is set only while
// in game mode and only if it was not set already, and every way out of
// game mode (exit, the fatal signals, a stop) clears it again. The
// switches to the game's screen and back wait for room at most
// screenSwitchWaitMillis. A SIGKILL, or a SIGSTOP that no handler sees, can
// leave the flag set; shells read their terminal in a way that copes
// (bash's readline and zsh clear it when a read finds it). Output that is not a terminal, a pipe or a file, stays
// as it was found and may block: its reader wants every byte of the plain
// stream, and only a terminal shows a screen that a later one replaces.
//
// A slow terminal sets the pace of the output, not of the game: when to
// ask for the terminal's status and when to hold a flush back until it has
// answered is decided by vt_flow.h; this file reads the answers (vt_input.h
// takes them out of the keys whenever they come, late ones too: after a
// stop, a resize or the size notice) and writes the flushes.
//
// The sleeps keep to the clock (pace.h), measured by the monotonic clock to
// the microsecond; a continue forgets what they owe, as does a wait for a
// key or for room.
//
// Every way out undoes game mode: a normal exit (atexit), input at end of
// file or failing, output failing, and every signal whose default ends the
// process (SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGSYS, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2). The
// handler then puts back the action that was there before the game started
// (the default, or a sanitizer's or debugger's own) and the signal takes
// its course, so core dumps and sanitizer reports still happen. A signal the
// program inherited as ignored stays ignored. SIGKILL cannot be caught.
//
// Job control: Ctrl-Z restores the terminal, then stops. On start and on
// any continue (after that stop, or after one the game never saw: SIGSTOP,
// a debugger) the game looks whether it is in the terminal's foreground
// process group. In the foreground it reads the modes again (the shell may
// have put its own back; those are the ones to give back later), enters
// game mode and draws the whole screen again. In the background (`polejump
// &`, `bg`) it touches no mode and writes nothing, and stops its process
// group with SIGTTOU, as the terminal stops any program that wants it from
// the background: the shell reports the job as stopped (zsh says
// "suspended (tty output)", bash just "Stopped"), and its `fg` continues
// it. A shell's `fg` on a job that is running in the background only hands
// it the terminal, without a continue;
// so where SIGTTOU cannot stop the game (ignored or blocked since a
// nohup-style start, or an orphaned process group, which the kernel never
// stops) it looks again every 100 ms whether the terminal is now its own.
// A signal that arrives while the game is stopped (`kill %1` sends SIGTERM,
// then SIGCONT) ends it as soon as it runs again. Coming back in the
// foreground, and a console too small that has grown again, are noted for
// consoleResumed; a key read after a continue comes after the screen is
// drawn again and finds consoleResumed set.
//
// On the way out, in the foreground, the game's screen is erased before the
// alternate screen is left: a terminal without one is left blank, with the
// shell's prompt at the top, instead of a frozen frame.
//
// A terminal that says it cannot move the cursor (TERM=dumb, as in an
// editor's shell buffer) would show the escape sequences as garbage: there
// the game writes nothing to it, says why on standard error and exits with
// status 1. Every other TERM, unset or empty included, gets the VT escape
// sequences every terminal in use understands.
//
// Input that ends or fails before the first key is a missing keyboard:
// status 1, and a line on standard error once the terminal is restored.
// Output that is closed, or fails before anything has reached it, is a
// missing screen, said the same way; output that fails later is a terminal
// gone (input that ends after a key, likewise), a quiet end with status 0.
// Descriptors 0 to 2 are looked at before anything is opened, so that the
// self-pipe never takes one: a closed standard error gets /dev/null.
//
// Signal handlers call only async-signal-safe functions. Those for SIGCONT
// and SIGWINCH only record what happened and write a byte to a pipe (the
// self-pipe), which wakes whatever wait is in progress; the waits themselves
// are all made by waitFor, on that pipe, the input and the output's room
// (or, for a tick's sleep with nothing to watch, a nanosleep that a signal
// cuts short), so nothing ever spins.
//
// macOS and FreeBSD (written for them, not run: the project's machines run
// Linux only):
// - Waits use select on macOS and poll (ppoll, for the microsecond) on
//   Linux and FreeBSD. macOS poll does not support devices: it reports
//   POLLNVAL for a terminal, and a descriptor with no events asked
//   registers nothing; select works on terminals everywhere. But select
//   watches only descriptors below FD_SETSIZE (1024), and a parent that
//   leaves many open (servers, some shells) gives the self-pipe a number
//   past that, where FD_SET writes outside the set. Linux and FreeBSD poll
//   take any descriptor and support terminals; on macOS a self-pipe past
//   FD_SETSIZE is said on standard error, with status 1, before the
//   terminal is touched. A descriptor that a wait reports ready, even in
//   error, ends the program only when the read or write on it then fails.
// - IEXTEN is cleared: there, outside canonical mode, Ctrl-O throws output
//   away and Ctrl-V quotes the next key (even Ctrl-C); Ctrl-T asks for a
//   status line.
// - Only POSIX termios flags and calls are used; nothing Linux-only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console/console.h"
#include "console/shared/pace.h"
#include "console/shared/room.h"
#include "console/vt/vt_flow.h"
#include "console/vt/vt_input.h"
#include "console/vt/vt_screen.h"

namespace {

// ---------------------------------------------------------------- state

constexpr int inputFd = STDIN_FILENO;
constexpr int outputFd = STDOUT_FILENO;
// Every signal whose default ends the process, but SIGKILL (which cannot be
// caught) and SIGPIPE (ignored: a closed output shows up as a failed write).
constexpr int fatalSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGABRT,
                                SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,
                                SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};
constexpr int fatalSignalCount = int(sizeof fatalSignals / sizeof fatalSignals[0]);

termios savedModes;
// The game modes as the terminal reported them once set.
termios gameModes;
// The actions the fatal signals had before the game started.
struct sigaction previousActions[fatalSignalCount];
bool inputIsTerminal = false;
bool outputIsTerminal = false;
volatile sig_atomic_t inGameMode = 0;
// The program was continued (or has not yet entered game mode): before the
// next output or wait, find out whether it is in the foreground.
volatile sig_atomic_t continuedPending = 0;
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
// Nothing has reached the output yet: output that fails now means there
// is no screen.
volatile sig_atomic_t outputWritten = 0;
// Written to by the handlers, watched by every wait.
int wakePipe[2] = {-1, -1};
// The game set O_NONBLOCK on the output's file description (in game mode
// only), and clears it on the way out.
volatile sig_atomic_t outputMadeNonBlocking = 0;
// How long the switch to the game's screen, and back on the way out, may
// wait for the terminal's room.
constexpr int screenSwitchWaitMillis = 1000;
// How often a game in the background looks whether the terminal has been
// handed to it without a continue.
constexpr int foregroundCheckMillis = 100;

// The input was last found empty at this time of clockPrecise (-1: not
// since it was last read): a look within inputLookValidMillis of it finds
// nothing new worth a system call.
double inputEmptyAt = -1.0;
constexpr double inputLookValidMillis = 1.0;
// The last flush was held back until an answer comes.
bool flushHeld = false;
// Input has ended (inputEndError 0) or failed (an errno): found once every
// key read before it has been taken.
bool inputEnded = false;
int inputEndError = 0;

// ---------------------------------------------------------------- low level

// Milliseconds of the monotonic clock. Safe in a signal handler.
long long clockNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---------------------------------------------------------------- waits

#if defined(__APPLE__)
constexpr bool waitsUseSelect = true;
#else
constexpr bool waitsUseSelect = false;
#endif

// What a wait found ready.
struct Ready {
    bool input = false;
    bool wake = false;
    bool output = false;
};

// Every wait on a descriptor: for the input to read (wantInput), a byte on
// the self-pipe (wantWake, where there is one) and room to write on the
// output (wantOutput), for at most limitMicros microseconds (-1: as long as
// it takes). Returns how many are ready, 0 when the time is up, -1 with
// errno set (EINTR when a signal came). A descriptor at its end or in error
// counts as ready: the read or write that follows tells. Safe in a signal
// handler.
int waitFor(bool wantInput, bool wantWake, bool wantOutput, long long limitMicros, Ready& ready) {
    ready = Ready{};
    wantWake = wantWake && wakePipe[0] >= 0;
    if constexpr (waitsUseSelect) {
        // Every descriptor here is below FD_SETSIZE: openConsole sees to it.
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int highest = -1;
        const auto watch = [&highest](int fd, fd_set& set) {
            FD_SET(fd, &set);
            if (fd > highest) highest = fd;
        };
        if (wantInput) watch(inputFd, readable);
        if (wantWake) watch(wakePipe[0], readable);
        if (wantOutput) watch(outputFd, writable);
        timeval limit{static_cast<time_t>(limitMicros / 1000000), static_cast<suseconds_t>(limitMicros % 1000000)};
        const int n = select(highest + 1, &readable, &writable, nullptr, limitMicros >= 0 ? &limit : nullptr);
        if (n > 0) {
            ready.input = wantInput && FD_ISSET(inputFd, &readable);
            ready.wake = wantWake && FD_ISSET(wakePipe[0], &readable);
            ready.output = wantOutput && FD_ISSET(outputFd, &writable);
        }
        return n;
    } else {
        pollfd watched[3];
        int count = 0;
        const int inputAt = wantInput ? count++ : -1;
        const int wakeAt = wantWake ? count++ : -1;
        const int outputAt = wantOutput ? count++ : -1;
        if (inputAt >= 0) watched[inputAt] = {inputFd, POLLIN, 0};
        if (wakeAt >= 0) watched[wakeAt] = {wakePipe[0], POLLIN, 0};
        if (outputAt >= 0) watched[outputAt] = {outputFd, POLLOUT, 0};
        timespec limit{static_cast<time_t>(limitMicros / 1000000), static_cast<long>(limitMicros % 1000000) * 1000};
        const int n = ppoll(watched, nfds_t(count), limitMicros >= 0 ? &limit : nullptr, nullptr);
        if (n > 0) {
            ready.input = inputAt >= 0 && watched[inputAt].revents != 0;
            ready.wake = wakeAt >= 0 && watched[wakeAt].revents != 0;
            ready.output = outputAt >= 0 && watched[outputAt].revents != 0;
        }
        return n;
    }
}

// True when every wait can watch fd (or there is no fd: -1).
bool waitsCanWatch(int fd) { return !waitsUseSelect || fd < FD_SETSIZE; }

// Writes all of text, retrying on EINTR and short writes; where the output
// is non-blocking it waits for room, at most limitMillis in all (-1: as
// long as it takes). Safe in a signal handler. False when the output has
// failed for good, or had no room in time.
bool writeAll(const char* text, size_t length, int limitMillis = -1) {
    const long long start = limitMillis >= 0 ? clockNow() : 0;
    while (length > 0) {
        const ssize_t n = write(outputFd, text, length);
        if (n > 0) {
            outputWritten = 1;
            text += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            long long left = -1;
            if (limitMillis >= 0) {
                left = limitMillis - (clockNow() - start);
                if (left <= 0) return false;
            }
            // Whatever the wait says, the next write tells.
            Ready ready;
            waitFor(false, false, true, left < 0 ? -1 : left * 1000, ready);
        } else {
            return false;
        }
    }
    return true;
}

// In game mode, a terminal's output takes what it has room for and no
// more. Only where the game itself sets the flag is it cleared again.
// Safe in a signal handler.
void makeOutputNonBlocking() {
    if (!outputIsTerminal) return;
    const int flags = fcntl(outputFd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(outputFd, F_SETFL, flags | O_NONBLOCK) == 0)
        outputMadeNonBlocking = 1;
}

void makeOutputBlockingAgain() {
    if (!outputMadeNonBlocking) return;
    outputMadeNonBlocking = 0;
    const int flags = fcntl(outputFd, F_GETFL);
    if (flags >= 0) fcntl(outputFd, F_SETFL, flags & ~O_NONBLOCK);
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

bool sameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void deriveGameModes() {
    gameModes = savedModes;
    // A key is read as soon as it is pressed, not a line at a time after Enter.
    gameModes.c_lflag &= ~tcflag_t(ICANON);
    // The game draws every cell itself: a key echoed would land in the frame.
    gameModes.c_lflag &= ~tcflag_t(ECHO);
    // Otherwise Ctrl-V quotes the next key (even Ctrl-C), and on macOS and
    // the BSDs Ctrl-O throws output away: every key is a key.
    gameModes.c_lflag &= ~tcflag_t(IEXTEN);
    // Otherwise Ctrl-S freezes the game inside a write until Ctrl-Q.
    gameModes.c_iflag &= ~tcflag_t(IXON);
    // Ctrl-C, Ctrl-\ and Ctrl-Z still quit, quit and suspend.
    gameModes.c_lflag |= ISIG;
    // "\n" goes to the start of the next line, whatever the terminal was left
    // with; otherwise the lines of a frame come out as a staircase.
    gameModes.c_oflag |= OPOST | ONLCR;
    gameModes.c_cc[VMIN] = 1;   // a read returns as soon as one byte is there
    gameModes.c_cc[VTIME] = 0;  // and waits for it as long as it takes
}

// Which terminal decides the foreground: the input, or else the output.
int controllingFd() { return inputIsTerminal ? inputFd : outputIsTerminal ? outputFd : -1; }

// True when the program is in its terminal's foreground process group, or
// there is no terminal to ask. Safe in a signal handler.
bool inForeground() {
    const int fd = controllingFd();
    if (fd < 0) return true;
    const pid_t group = tcgetpgrp(fd);
    return group < 0 || group == getpgrp();
}

// True while the terminal still holds the game modes: nobody else (a shell,
// after a stop) has put modes of their own. Safe in a signal handler.
bool terminalHoldsGameModes() {
    termios now{};
    return tcgetattr(inputFd, &now) == 0 && sameModes(now, gameModes);
}

// Only in the foreground, with the handled signals blocked. The flag is set
// first: a signal that arrives half way must still restore.
void enterGameMode() {
    inGameMode = 1;
    if (inputIsTerminal) {
        tcsetattr(inputFd, TCSANOW, &gameModes);
        // A driver may not keep every bit: compare later with what it kept.
        tcgetattr(inputFd, &gameModes);
    }
    // Like every write in game mode, it waits for the terminal's room at
    // most a short while.
    makeOutputNonBlocking();
    if (outputIsTerminal) writeAll(vtEnterScreen, sizeof vtEnterScreen - 1, screenSwitchWaitMillis);
}

// The same clock, to the microsecond, for the sleeps' pace.
double clockPrecise() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec / 1000) / 1000.0;
}

// Before the terminal is given back: answers still on their way would
// reach whoever reads it next, a shell that takes ESC [ 0 for a key and
// types the "n", so they are awaited, in game mode, so that the terminal
// does not echo them, and thrown away with anything typed meanwhile. The
// wait runs until the newest answer is due by the link learnt (on a long
// line, a round trip after its request) and exitAnswerWaitMillis more, at
// most exitAnswerWaitLongestMillis. Only in the foreground, where reading the
// terminal cannot stop the game. Safe in a signal handler: the wait is the
// one every other wait is.
constexpr int exitAnswerWaitMillis = 250;
constexpr int exitAnswerWaitLongestMillis = 1000;

bool waitForWakeOrKey(bool wantKey, long long limitMicros);

void takeLastAnswers() {
    int awaited = flowAwaited();
    if (!inputIsTerminal || awaited <= 0 || !inForeground()) return;
    const long long start = clockNow();
    const int due = flowLastAnswerDue(start);
    const long long wait = due + exitAnswerWaitMillis < exitAnswerWaitLongestMillis
                               ? due + exitAnswerWaitMillis
                               : exitAnswerWaitLongestMillis;
    int matched = 0;
    for (;;) {
        const long long spent = clockNow() - start;
        if (awaited <= 0 || spent >= wait) return;
        Ready ready;
        const int n = waitFor(true, false, false, (wait - spent) * 1000, ready);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        unsigned char bytes[64];
        const ssize_t got = read(inputFd, bytes, sizeof bytes);
        if (got <= 0) return;
        for (ssize_t i = 0; i < got; ++i) {
            matched = bytes[i] == static_cast<unsigned char>(vtStatusAnswer[matched]) ? matched + 1
                      : bytes[i] == static_cast<unsigned char>(vtStatusAnswer[0])     ? 1
                                                                                       : 0;
            if (matched == int(sizeof vtStatusAnswer) - 1) {
                matched = 0;
                --awaited;
            }
        }
    }
}

// Puts the terminal back as the program found it. Safe to call twice and
// safe in a signal handler.
void leaveGameMode() {
    if (!inGameMode) return;
    const int savedErrno = errno;
    takeLastAnswers();
    errno = savedErrno;
    inGameMode = 0;
    // From the background (a job killed after a stop the game never saw) a
    // write or a mode change would stop us with SIGTTOU half way out; held
    // off, it goes through.
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    const bool foreground = inForeground();
    // From the background the screen is the shell's: on a terminal without
    // an alternate screen an erase would take its prompt away too.
    // A terminal that has stopped reading is not waited for long: the
    // modes and the output's flags are given back all the same.
    if (outputIsTerminal && foreground)
        writeAll(vtEraseAndLeaveScreen, sizeof vtEraseAndLeaveScreen - 1, screenSwitchWaitMillis);
    else if (outputIsTerminal)
        writeAll(vtLeaveScreen, sizeof vtLeaveScreen - 1, screenSwitchWaitMillis);
    makeOutputBlockingAgain();
    // In the background the modes belong to whoever has the terminal: a
    // shell that has put its own back keeps them.
    if (inputIsTerminal && (foreground || terminalHoldsGameModes()))
        tcsetattr(inputFd, TCSANOW, &savedModes);
    sigprocmask(SIG_SETMASK, &before, nullptr);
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

// The output is closed or cannot be written (an errno). Before anything
// reached it there never was a screen: a failure, said on standard error.
// After that, the terminal has gone.
[[noreturn]] void outputGone(int error) {
    if (outputWritten) endProgram();
    leaveGameModeForGood();
    std::fprintf(stderr, "polejump: no screen: standard output cannot be written: %s\n",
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

// A fault the processor raised while running an instruction, not a signal
// a process sent (kill, raise, sigqueue). SI_USER is 0 on Linux but
// positive on macOS and the BSDs, so it is named, not compared.
bool isFault(int sig, const siginfo_t* info) {
    if (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL) return false;
    return info != nullptr && info->si_code > 0 && info->si_code != SI_USER && info->si_code != SI_QUEUE;
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    leaveGameMode();
    for (int i = 0; i < fatalSignalCount; ++i)
        if (fatalSignals[i] == sig) sigaction(sig, &previousActions[i], nullptr);
    // A fault comes back by itself when the instruction runs again, with its
    // own address and cause for whoever handles it now.
    if (isFault(sig, info)) return;
    // Still blocked while we are in here; on return it takes its course.
    raise(sig);
}

void setFatalHandler(int index) {
    const int sig = fatalSignals[index];
    sigaction(sig, nullptr, &previousActions[index]);
    if (previousActions[index].sa_handler == SIG_IGN) return;  // stays ignored
    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    action.sa_mask = handledSignals();
    action.sa_flags = SA_SIGINFO;
    sigaction(sig, &action, nullptr);
}

void onContinue(int);

void onStopSignal(int sig) {
    const int savedErrno = errno;
    leaveGameMode();
    setDefault(sig);
    sigset_t stopOnly;
    sigemptyset(&stopOnly);
    sigaddset(&stopOnly, sig);
    sigprocmask(SIG_UNBLOCK, &stopOnly, nullptr);
    raise(sig);  // stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &stopOnly, nullptr);
    setHandler(sig, onStopSignal);
    // Whether the game goes back into game mode is decided outside the
    // handler, once it knows whether it is in the foreground.
    onContinue(SIGCONT);
    errno = savedErrno;
}

// After any stop, seen or not. Nothing here touches the terminal: from the
// background that would raise SIGTTOU and stop us again.
void onContinue(int) {
    continuedPending = 1;
    wakeUp();
}

// Output that is not a terminal is not a screen: nothing to repaint.
void onResize(int) {
    repaintPending = outputIsTerminal;
    sizeChanged = outputIsTerminal;
    wakeUp();
}

// ---------------------------------------------------------------- output

// Input is read in pieces of at least inputPiece bytes. While the keys not
// yet taken leave less room than that, what has come waits in the
// terminal, whose own buffer then holds back whoever writes to it (sshd,
// and behind it the client's link): a flood of input costs one read for
// every inputPiece keys the game takes, not one for each key, and nothing
// more than the key buffer is taken in. A player's keys never come near
// that many, so each is read as soon as it comes.
constexpr int inputPiece = inputCapacity / 2;

// True when the input is to be read (and so watched by the waits).
bool inputWanted() { return !inputEnded && inputRoom() >= inputPiece; }

// Reads whatever the input holds, without waiting, as far as there is room
// for it: keys wait in order, answers go to the flow.
void takeInput() {
    while (inputWanted()) {
        Ready found;
        const int ready = waitFor(true, false, false, 0, found);
        if (ready == 0) inputEmptyAt = clockPrecise();
        if (ready == 0 || (ready < 0 && errno == EINTR)) break;
        // An input the wait cannot watch: the read tells.
        unsigned char bytes[inputCapacity];
        const int room = inputRoom();
        const ssize_t n = read(inputFd, bytes, static_cast<size_t>(room));
        inputEmptyAt = -1.0;
        if (n > 0) {
            inputTake(bytes, int(n), clockNow());
            if (ready < 0) break;
            // A read that took less than it could has emptied the input.
            if (n < room) {
                inputEmptyAt = clockPrecise();
                break;
            }
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            inputEnded = true;
            inputEndError = n < 0 ? errno : 0;
        }
    }
    const int answers = inputTakeAnswers();
    if (answers > 0) flowAnswered(answers, clockNow());
}

// Sends what the screen model holds, unless a continue has come that is not
// yet acted upon: the game may be in the background now, or the screen may
// hold anything. Ctrl-Z and continues are held off meanwhile, so that none
// falls between the look and the write; what is not sent stays in the
// model, and the screen is drawn again after the continue. While the
// terminal has not answered for the flushes in flight, what has changed
// stays in the model too.
void flushOutput() {
    sigset_t jobSignals;
    sigset_t before;
    sigemptyset(&jobSignals);
    sigaddset(&jobSignals, SIGTSTP);
    sigaddset(&jobSignals, SIGCONT);
    sigprocmask(SIG_BLOCK, &jobSignals, &before);
    if (!continuedPending) {
        // Only a flush held back needs a look for its answer: otherwise the
        // answers are taken as they come, by the waits that watch the input.
        if (flowHolding()) takeInput();
        const long long now = clockNow();
        const FlushPlan plan = flowPlan(now);
        flushHeld = plan == FlushPlan::hold;
        if (!flushHeld) {
            const bool ask = plan == FlushPlan::sendAndAsk;
            // The request ends the same write as the changes it follows.
            const int sent = ask ? screenFlush(vtStatusRequest, int(sizeof vtStatusRequest) - 1)
                                 : screenFlush();
            if (sent > 0) flowSent(ask, sent, now);
        }
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The console's size, 0 by 0 when it cannot be known.
void consoleSize(int& columns, int& lines);

// Tells the screen model the terminal's size now.
void measureScreen() {
    int columns = 0;
    int lines = 0;
    consoleSize(columns, lines);
    screenResize(columns, lines);
}

// Draws the last screen again from a blank one, at the size there is now.
void repaint() {
    repaintPending = 0;
    if (outputIsTerminal) measureScreen();
    screenLost();
    flushOutput();
}

// Waits until a handler writes to the self-pipe, or, when wantKey is set,
// until the input is ready: a key, or an end or an error that the read
// which follows will find; with a limit of limitMicros microseconds (0 or
// more), no longer than that. Meanwhile bytes the screen model holds
// pending go out as the output takes them; once the last has gone it
// returns, so that the caller can flush what waits. True when the input is
// ready.
bool waitForWakeOrKey(bool wantKey, long long limitMicros = -1) {
    const double end = limitMicros >= 0 ? clockPrecise() + double(limitMicros) / 1000.0 : 0.0;
    for (long long left = limitMicros;;) {
        Ready found;
        const int ready = waitFor(wantKey, true, screenPending(), left, found);
        if (ready == 0) {
            // The time is up with no input: nothing to read now.
            if (wantKey) inputEmptyAt = clockPrecise();
            return false;
        }
        if (ready < 0) {
            // Without a self-pipe, the interruption itself is the wake-up.
            if (errno == EINTR && wakePipe[0] < 0) return false;
            if (errno != EINTR && errno != EAGAIN) {
                // Not a wait that can be done: let the read decide, or wake.
                return wantKey;
            }
        } else {
            if (found.wake) drainWakePipe();
            if (wantKey && found.input) return true;
            if (found.wake) return false;
            if (found.output && screenWritePending()) return false;
        }
        if (limitMicros >= 0) {
            left = static_cast<long long>((end - clockPrecise()) * 1000.0);
            if (left < 0) left = 0;
        }
    }
}

// In the background: stops the process group with SIGTTOU, as the terminal
// does to a program that writes to it from there, so that the shell sees the
// job stopped and continues it on `fg`. Returns once continued, or at once
// where SIGTTOU does not stop us: ignored or blocked as the game found it,
// or an orphaned process group (the kernel discards the stop).
void stopInTheBackground() {
    struct sigaction action{};
    sigset_t blocked;
    sigaction(SIGTTOU, nullptr, &action);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    if (action.sa_handler != SIG_DFL || sigismember(&blocked, SIGTTOU)) return;
    kill(0, SIGTTOU);
}

// Called before any output or wait. After a continue: in the foreground the
// game goes back into game mode, with the modes to give back read again (the
// shell puts its own back while a job is stopped), and draws the screen
// again; in the background it touches nothing, stops, and once continued
// asks again. Where the stop does not take, it looks every
// foregroundCheckMillis whether the terminal has been handed to it.
void comeBackIfContinued() {
    bool stopTried = false;
    while (continuedPending) {
        drainWakePipe();
        continuedPending = 0;
        if (!inForeground()) {
            if (!stopTried) {
                stopTried = true;
                stopInTheBackground();
                // Stopped and continued: ask again, and stop again if still
                // in the background (`bg`).
                if (continuedPending) {
                    stopTried = false;
                    continue;
                }
            }
            waitForWakeOrKey(false, foregroundCheckMillis * 1000LL);
            continuedPending = 1;
            continue;
        }
        const sigset_t held = handledSignals();
        sigset_t before;
        sigprocmask(SIG_BLOCK, &held, &before);
        termios now{};
        if (inputIsTerminal && tcgetattr(inputFd, &now) == 0 &&
            (!inGameMode || !sameModes(now, gameModes))) {
            // Modes that are not ours: the ones to give back on the way out.
            savedModes = now;
            deriveGameModes();
            inGameMode = 0;
        }
        if (!inGameMode) enterGameMode();
        resumed = 1;
        // Whoever had the terminal meanwhile may have read the answers to
        // requests sent before the stop, and the terminal may be another
        // now (a screen session attached elsewhere): its pace is learnt
        // again. The sleeps owe nothing for the time away.
        flowLost();
        paceForget();
        // The screen may hold anything, and the window may have been
        // resized while we were not in the foreground.
        repaintPending = outputIsTerminal;
        sizeChanged = outputIsTerminal;
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
}

void consoleSize(int& columns, int& lines) {
    winsize size{};
    const bool known = ioctl(outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
    columns = known ? size.ws_col : 0;
    lines = known ? size.ws_row : 0;
}

}  // namespace

// ---------------------------------------------------------------- operations

void openConsole() {
    // A closed standard error would hand its number to the self-pipe below,
    // and the messages would go into it.
    if (fcntl(STDERR_FILENO, F_GETFD) < 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && null != STDERR_FILENO) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    if (fcntl(outputFd, F_GETFD) < 0) outputGone(EBADF);
    // A terminal that cannot move the cursor gets nothing at all.
    const char* term = std::getenv("TERM");
    if (isatty(outputFd) && term != nullptr && std::strcmp(term, "dumb") == 0) {
        std::fprintf(stderr,
                     "polejump: this terminal (TERM=dumb) cannot move the cursor; run it in a "
                     "terminal emulator such as xterm, or in tmux\n");
        std::exit(1);
    }
    // A closed standard input would hand its number to the self-pipe below.
    if (fcntl(inputFd, F_GETFD) < 0) inputGone(EBADF);
    inputIsTerminal = isatty(inputFd) && tcgetattr(inputFd, &savedModes) == 0;
    outputIsTerminal = isatty(outputFd);
    if (inputIsTerminal) deriveGameModes();
    openWakePipe();
    // Before the terminal is touched: a wait that cannot watch the pipe
    // would write outside its set.
    if (!waitsCanWatch(wakePipe[0]) || !waitsCanWatch(wakePipe[1])) {
        std::fprintf(stderr,
                     "polejump: too many files are open (the game's own would be number %d, and this "
                     "system's select watches fewer than %d); start it with fewer files open\n",
                     wakePipe[0] > wakePipe[1] ? wakePipe[0] : wakePipe[1], int(FD_SETSIZE));
        std::exit(1);
    }
    inputOpen();
    // The answers come back on the input.
    flowOpen(inputIsTerminal && outputIsTerminal);

    // A closed pipe or terminal shows up as a failed write, not as a signal
    // that would end us before the terminal is restored.
    signal(SIGPIPE, SIG_IGN);

    const sigset_t held = handledSignals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &held, &before);
    for (int i = 0; i < fatalSignalCount; ++i) setFatalHandler(i);
    if (!inheritedIgnore(SIGTSTP)) setHandler(SIGTSTP, onStopSignal);
    setHandler(SIGCONT, onContinue);
    setHandler(SIGWINCH, onResize);
    std::atexit(leaveGameModeAtExit);
    // Started in the background: game mode waits for the foreground.
    if (inForeground()) enterGameMode();
    else continuedPending = 1;
    int columns = 0;
    int lines = 0;
    consoleSize(columns, lines);
    screenOpen(outputIsTerminal, columns, lines);
    sizeChanged = outputIsTerminal;  // measure before the first frame
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool keyWaiting() {
    // The input found empty a moment ago (by the sleep that has just ended)
    // is not looked at again.
    if (inputEmptyAt < 0 || clockPrecise() - inputEmptyAt >= inputLookValidMillis) takeInput();
    // An end or an error of the input counts as waiting: readKey finds it
    // and ends the program.
    return inputKeyReady(clockNow()) || inputEnded;
}

namespace {

// What a key waits for: coming back after a continue, a console that became
// too small growing again (it holds the screen back), and the screen drawn
// again after either.
void catchUpBeforeAKey() {
    comeBackIfContinued();
    if (sizeChanged && roomColumns > 0) waitForRoom(roomColumns, roomLines);
    if (repaintPending) repaint();
}

}  // namespace

int readKey() {
    for (;;) {
        catchUpBeforeAKey();
        // A key that is already there is read without a flush, so that a
        // jump does not split a tick's output into two writes.
        takeInput();
        if (inputKeyReady(clockNow())) {
            keyEverRead = true;
            // A continue that came since the look above: the key is read
            // after the absence, so the screen comes back first and the key
            // finds consoleResumed set.
            if (continuedPending) catchUpBeforeAKey();
            return inputNextKey();
        }
        if (inputEnded) inputGone(inputEndError);
        // Show everything before waiting; wake for held bytes that turn
        // into keys, and for a flush held back whose answer is overdue.
        flushOutput();
        int limit = inputHoldLeft(clockNow());
        const int flowLeft = flowWaitLeft(clockNow());
        if (flowLeft >= 0 && (limit < 0 || flowLeft < limit)) limit = flowLeft;
        // Waiting for a player: the sleeps after this one start afresh.
        paceForget();
        waitForWakeOrKey(true, limit < 0 ? -1 : limit * 1000LL);
    }
}

void waitForRoom(int columns, int lines) {
    comeBackIfContinued();
    roomColumns = columns;
    roomLines = lines;
    if (!sizeChanged) return;
    bool waited = false;
    for (;;) {
        // Forget earlier wake-ups before measuring: a resize or a continue
        // from here on wakes the wait below.
        drainWakePipe();
        sizeChanged = 0;
        comeBackIfContinued();
        int haveColumns = 0;
        int haveLines = 0;
        consoleSize(haveColumns, haveLines);
        screenResize(haveColumns, haveLines);
        // A size that cannot be known counts as room.
        if (hasRoom(haveColumns, haveLines, columns, lines)) break;
        waited = true;
        char notice[80];
        const int length = roomNotice(notice, int(sizeof notice), columns, lines, haveColumns);
        screenNotice(notice, length);
        paceForget();
        waitForWakeOrKey(false);
    }
    if (waited) {
        repaintPending = 1;
        resumed = 1;
    }
}

const char* controlsHint() { return terminalControlsHint; }

bool consoleResumed() {
    const bool wasAway = resumed != 0;
    resumed = 0;
    return wasAway;
}

void clearConsole() {
    repaintPending = 0;
    screenClear();
}

void cursorToTopLeft() {
    // After a stop or a resize the screen may hold anything: start blank.
    if (repaintPending) {
        repaintPending = 0;
        screenLost();
    }
    screenHome();
}

void sleepMillis(int ms) {
    // The sleep counts from when it is asked for: sending the output is
    // part of it.
    const double start = clockPrecise();
    // Nothing is written from the background.
    comeBackIfContinued();
    flushOutput();
    if (ms <= 0) return;
    // While a flush is held back the sleep watches the input: its answer
    // is taken as soon as it comes, and the flush goes at once. Otherwise
    // it only sleeps, and answers wait in the terminal for the next tick's
    // look at the input, as keys do: a wake-up for each answer cost a quick
    // terminal's game a fifth more processor time. Leaving the terminal
    // (Ctrl-Z, an exit) takes the answers still awaited; only a stop the
    // game cannot see (SIGSTOP) may leave one, of the last 40 ms, to the
    // shell.
    const double end = paceSleepEnd(start, ms);
    // While bytes of a flush are pending, the sleep also watches the
    // output, sends them as it takes them, and then the latest changes.
    for (double left = end - start; left > 0; left = end - clockPrecise()) {
        const long long micros = static_cast<long long>(left * 1000.0) + 1;
        const bool watchInput = flushHeld && inputWanted();
        if (!watchInput && !screenPending()) {
            // A signal ends it early: the loop sleeps on, and a continue is
            // acted upon by the next output or wait, as always.
            timespec pause{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        const bool pendingBefore = screenPending();
        if (waitForWakeOrKey(watchInput, micros)) takeInput();
        else if (!pendingBefore || screenPending()) continue;
        if (!flowHolding() && !continuedPending) flushOutput();
    }
    paceSleepEnded(clockPrecise());
}

long long clockMillis() { return clockNow(); }

void writeText(const char* text, int length) { screenWrite(text, length); }

// The screen model's way out to the terminal: on a terminal in game mode
// as much as it takes now, elsewhere all of it.
int writeToTerminal(const char* bytes, int length) {
    int taken = 0;
    while (taken < length) {
        const ssize_t n = write(outputFd, bytes + taken, static_cast<size_t>(length - taken));
        if (n > 0) {
            outputWritten = 1;
            taken += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (outputMadeNonBlocking) return taken;
            // Output found non-blocking: it gets the plain stream whole, as
            // any output that is not the game's terminal.
            if (!writeAll(bytes + taken, static_cast<size_t>(length - taken))) outputGone(errno);
            return length;
        } else {
            outputGone(n < 0 ? errno : EIO);
        }
    }
    return taken;
}

