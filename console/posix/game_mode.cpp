// Game mode: the terminal's modes while the game plays, and every way out
// that gives them back.
//
// Game modes, changed from the modes found and nothing else (each flag's
// reason is where the modes are made): ICANON, ECHO, IEXTEN and IXON are
// cleared, VMIN is 1 and VTIME 0; ISIG, OPOST and ONLCR are set. On the way
// out the modes found are given back exactly. Standard input that is not a
// terminal is read as keys without touching any modes.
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
// (bash's readline and zsh clear it when a read finds it). Output that is
// not a terminal, a pipe or a file, stays as it was found and may block:
// its reader wants every byte of the plain stream, and only a terminal
// shows a screen that a later one replaces.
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
// On the way out, in the foreground, the game's screen is erased before the
// alternate screen is left: a terminal without one is left blank, with the
// shell's prompt at the top, instead of a frozen frame.
//
// Input that ends or fails before the first key is a missing keyboard:
// status 1, and a line on standard error once the terminal is restored.
// Output that is closed, or fails before anything has reached it, is a
// missing screen, said the same way; output that fails later is a terminal
// gone (input that ends after a key, likewise), a quiet end with status 0.

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/posix/internal.h"
#include "console/vt/vt_flow.h"
#include "console/vt/vt_input.h"
#include "console/vt/vt_screen.h"

termios savedModes;
// The game modes as the terminal reported them once set.
termios gameModes;
volatile sig_atomic_t inGameMode = 0;
// Nothing has reached the output yet: output that fails now means there
// is no screen.
volatile sig_atomic_t outputWritten = 0;
// The game set O_NONBLOCK on the output's file description (in game mode
// only), and clears it on the way out.
volatile sig_atomic_t outputMadeNonBlocking = 0;

namespace {

// The actions the fatal signals had before the game started.
struct sigaction previousActions[fatalSignalCount];
// How long the switch to the game's screen, and back on the way out, may
// wait for the terminal's room.
constexpr int screenSwitchWaitMillis = 1000;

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

// True while the terminal still holds the game modes: nobody else (a shell,
// after a stop) has put modes of their own. Safe in a signal handler.
bool terminalHoldsGameModes() {
    termios now{};
    return tcgetattr(inputFd, &now) == 0 && sameModes(now, gameModes);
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

// Input ended or output failed: the terminal has gone. Nothing more can be
// shown, so restore what can be restored and end quietly.
[[noreturn]] void endProgram() {
    leaveGameModeForGood();
    std::exit(0);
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

}  // namespace

// Writes all of text, retrying on EINTR and short writes; where the output
// is non-blocking it waits for room, at most limitMillis in all (-1: as
// long as it takes). Safe in a signal handler. False when the output has
// failed for good, or had no room in time.
bool writeAll(const char* text, size_t length, int limitMillis) {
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
    // the BSDs Ctrl-O throws output away and Ctrl-T asks for a status line:
    // every key is a key.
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

// Every fatal signal but one inherited as ignored gives the terminal back
// first (onFatalSignal). With the handled signals blocked.
void catchFatalSignals() {
    for (int i = 0; i < fatalSignalCount; ++i) setFatalHandler(i);
}
