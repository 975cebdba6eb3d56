// Job control on a POSIX terminal: stops, continues, and whether the game
// is in its terminal's foreground.
//
// Ctrl-Z restores the terminal, then stops. On start and on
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
// it the terminal, without a continue; so where SIGTTOU cannot stop the
// game (ignored or blocked since a nohup-style start, or an orphaned
// process group, which the kernel never stops) it looks again every 100 ms
// whether the terminal is now its own.
// A signal that arrives while the game is stopped (`kill %1` sends SIGTERM,
// then SIGCONT) ends it as soon as it runs again. Coming back in the
// foreground, and a console too small that has grown again, are noted for
// consoleResumed; a key read after a continue comes after the screen is
// drawn again and finds consoleResumed set.
//
// Signal handlers call only async-signal-safe functions. Those for SIGCONT
// and SIGWINCH only record what happened and write a byte to a pipe (the
// self-pipe, waits.cpp), which wakes whatever wait is in progress.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "console/posix/internal.h"
#include "console/shared/pace.h"
#include "console/vt/vt_flow.h"

// The program was continued (or has not yet entered game mode): before the
// next output or wait, find out whether it is in the foreground.
volatile sig_atomic_t continuedPending = 0;

namespace {

// How often a game in the background looks whether the terminal has been
// handed to it without a continue.
constexpr int foregroundCheckMillis = 100;

// Which terminal decides the foreground: the input, or else the output.
int controllingFd() { return inputIsTerminal ? inputFd : outputIsTerminal ? outputFd : -1; }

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

}  // namespace

// The signals the console handles: blocked while game mode is entered or
// left outside a handler, and while any of its handlers runs, so that they
// never interrupt each other half way.
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fatalSignals) sigaddset(&set, sig);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGWINCH);
    return set;
}

void setHandler(int sig, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_mask = handledSignals();
    // No SA_RESTART: interrupted calls return, and every wait retries.
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
}

// True when the program is in its terminal's foreground process group, or
// there is no terminal to ask. Safe in a signal handler.
bool inForeground() {
    const int fd = controllingFd();
    if (fd < 0) return true;
    const pid_t group = tcgetpgrp(fd);
    return group < 0 || group == getpgrp();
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

// Ctrl-Z (unless inherited as ignored) and every continue. With the handled
// signals blocked.
void catchJobSignals() {
    if (!inheritedIgnore(SIGTSTP)) setHandler(SIGTSTP, onStopSignal);
    setHandler(SIGCONT, onContinue);
}
