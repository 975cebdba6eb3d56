// The console operations on a POSIX terminal, with the standard library and
// POSIX calls only: POSIX termios flags and calls, nothing Linux-only.
// Written for macOS and FreeBSD too, not run there (the project's machines
// run Linux only); where they differ is said where it matters: the waits
// (waits.cpp) and IEXTEN (deriveGameModes, game_mode.cpp).
//
// The console by concern, each file with its rules at its head:
//   console_posix.cpp  the operations of console.h: keys, output, and the
//                      glue to the screen model and the output's pace
//   game_mode.cpp      the terminal's modes in game mode, its output
//                      non-blocking there, and every way out that gives
//                      them back
//   job_control.cpp    stops, continues, the foreground, and what a signal
//                      handler may do
//   waits.cpp          the one wait, the clock, the self-pipe
//   internal.h         what they share
//
// Output goes through the screen model shared by every VT terminal
// (vt_screen.h): on a terminal only what has changed is sent, in one write
// per flush; output that is not a terminal gets the plain stream. Where
// standard output is a terminal the game plays on the alternate screen with
// the cursor hidden (vtEnterScreen, vtLeaveScreen).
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
// A terminal that says it cannot move the cursor (TERM=dumb, as in an
// editor's shell buffer) would show the escape sequences as garbage: there
// the game writes nothing to it, says why on standard error and exits with
// status 1. Every other TERM, unset or empty included, gets the VT escape
// sequences every terminal in use understands.
//
// Descriptors 0 to 2 are looked at before anything is opened, so that the
// self-pipe never takes one: a closed standard error gets /dev/null.

#include <fcntl.h>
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
#include "console/posix/internal.h"
#include "console/shared/pace.h"
#include "console/shared/room.h"
#include "console/vt/vt_flow.h"
#include "console/vt/vt_input.h"
#include "console/vt/vt_screen.h"

// ---------------------------------------------------------------- state

bool inputIsTerminal = false;
bool outputIsTerminal = false;
// The screen may hold anything (after a stop or a resize): the next frame
// starts from a blank screen, and a wait for a key draws the last screen
// again.
volatile sig_atomic_t repaintPending = 0;
// The window may have changed size since it was last measured.
volatile sig_atomic_t sizeChanged = 0;
// The game has been away from the screen: stopped and continued, or held
// until a too small console grew. Read and cleared by consoleResumed.
volatile sig_atomic_t resumed = 0;
// No key read yet: input that ends now means there is no keyboard.
bool keyEverRead = false;

namespace {

// The size the game needs, as last asked of waitForRoom; readKey's waits
// hold to it too. 0 until asked.
int roomColumns = 0;
int roomLines = 0;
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
void consoleSize(int& columns, int& lines) {
    winsize size{};
    const bool known = ioctl(outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
    columns = known ? size.ws_col : 0;
    lines = known ? size.ws_row : 0;
}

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

// Output that is not a terminal is not a screen: nothing to repaint.
void onResize(int) {
    repaintPending = outputIsTerminal;
    sizeChanged = outputIsTerminal;
    wakeUp();
}

}  // namespace

// Waits until a handler writes to the self-pipe, or, when wantKey is set,
// until the input is ready: a key, or an end or an error that the read
// which follows will find; with a limit of limitMicros microseconds (0 or
// more), no longer than that. Meanwhile bytes the screen model holds
// pending go out as the output takes them; once the last has gone it
// returns, so that the caller can flush what waits. True when the input is
// ready.
bool waitForWakeOrKey(bool wantKey, long long limitMicros) {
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
    catchFatalSignals();
    catchJobSignals();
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
