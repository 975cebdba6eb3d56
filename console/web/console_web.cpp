// The console operations in a web page, built with Emscripten: a terminal
// emulator in the page (xterm.js), and the browser's own events. The page
// side, the "host" that owns the terminal, the keys and the waits, is
// console/web/page.js; this file asks it for what it needs.
//
// What the browser gives and what it does not:
//   - No signals, no stop and no exit. The game runs until the tab is
//     closed; the page cannot be suspended as a process can, and nothing
//     ever ends the program, so there is nothing to give back on the way
//     out. The title says how to play rather than how to quit.
//   - No blocking calls. The program runs on the page's one thread, and a
//     wait must hand that thread back to the browser. Waits are Asyncify
//     awaits (EM_ASYNC_JS): the program's stack is saved, the browser runs,
//     and a promise resumes the program where it waited. readKey awaits a
//     key with no timer at all, sleepMillis one timer; nothing polls, so a
//     game waiting on its title uses no processor.
//   - A page that is hidden (another tab in front, the window minimised,
//     the phone locked) is what a stop is to a terminal program: the world
//     stands still until the page is shown again, then the screen is drawn
//     again and consoleResumed() is set, as after `fg`. The game checks
//     before every wait, and a hidden page wakes any wait at once, so no
//     tick runs on the slowed timers browsers give hidden tabs (once a
//     second) and nothing catches up in a burst afterwards.
//   - A terminal of a fixed size: 60 columns by 21 lines, the game's play
//     area. The page scales its font to the window instead of changing the
//     size, so waitForRoom always finds room.
//   - Keys are the codes the terminal sends (xterm.js's onData, UTF-8), one
//     code per readKey as on POSIX: an arrow is three. A tap or a click
//     anywhere on the page is a key too (a space), which is how a phone
//     plays. At most hostKeyLimit codes wait, as a terminal's input queue
//     holds so many and no more.
//   - A terminal that draws at its own pace. Output goes through the same
//     screen model and encoder as on a POSIX terminal (vt_screen.h), and a
//     flush is sent only once the last one has been drawn. Until then the
//     changes stay in the model, and the next flush sends whatever differs
//     from what was last sent: a slow device shows the latest screen and
//     skips the ones in between, the world keeps its pace, and nothing
//     queues up.
//   - The clock is the page's monotonic clock (performance.now()).
//
// Without a host (polejump.js loaded by a page other than ours) there is
// no terminal and no keyboard: output is dropped and readKey ends the
// program as a missing keyboard does elsewhere, with one line on standard
// error (the browser's console) and status 1.

#include <emscripten.h>

#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "console/shared/pace.h"
#include "console/vt/vt_screen.h"

namespace {

// The play area: the frame and its status line.
constexpr int pageColumns = 60;
constexpr int pageLines = 21;

// ---------------------------------------------------------------- the host

// Each call is answered by the host in the page at once, but for the two
// awaits.

EM_JS(int, hostPresent, (), { return Module["polejumpHost"] ? 1 : 0; });

// Sends bytes to the terminal; the host notes when they are drawn.
EM_JS(void, hostWrite, (const char* bytes, int length), {
    Module["polejumpHost"].write(HEAPU8.slice(bytes, bytes + length));
});

// True while bytes sent are not yet drawn. Asking also asks the host to
// wake a wait once they are, so that what was held back can follow.
EM_JS(int, hostDrawing, (), { return Module["polejumpHost"].drawing() ? 1 : 0; });

EM_JS(int, hostKeyWaiting, (), { return Module["polejumpHost"].keyWaiting() ? 1 : 0; });

// The next key code, or -1 when none is waiting.
EM_JS(int, hostTakeKey, (), { return Module["polejumpHost"].takeKey(); });

// True while the page is hidden.
EM_JS(int, hostHidden, (), { return Module["polejumpHost"].hidden() ? 1 : 0; });

// Waits until the page is shown, or at once if it is.
EM_ASYNC_JS(void, hostWaitShown, (), { await Module["polejumpHost"].waitShown(); });

// Waits until the limit in milliseconds has passed (none when negative),
// or a key comes when wantKey is set, or the page is hidden, or what was
// sent has been drawn and a flush was held back meanwhile: whichever comes
// first.
EM_ASYNC_JS(void, hostWait, (double limitMillis, int wantKey), {
    await Module["polejumpHost"].wait(limitMillis, wantKey !== 0);
});

EM_JS(double, hostNow, (), { return performance.now(); });

// ---------------------------------------------------------------- state

bool hosted = false;
// The game has been away from the screen (the page was hidden). Read and
// cleared by consoleResumed.
bool resumed = false;
// A flush was held back while the terminal was drawing.
bool flushHeld = false;

// Sends what the screen model holds, once the terminal has drawn the last
// of it; otherwise holds it in the model, and the next flush sends it.
void flushOutput() {
    if (!hosted) return;
    if (hostDrawing()) {
        flushHeld = true;
        return;
    }
    flushHeld = false;
    screenFlush();
}

// While the page is hidden: wait for it to be shown, then draw the screen
// again, as after a stop and `fg`. The terminal kept its cells, but the
// screen is drawn whole all the same, so that nothing in it can be stale.
void comeBackIfHidden() {
    if (!hosted || !hostHidden()) return;
    hostWaitShown();
    resumed = true;
    screenLost();
    flushOutput();
}

[[noreturn]] void noKeyboard() {
    std::fprintf(stderr, "polejump: no keyboard: this page has no terminal to read keys from\n");
    std::exit(1);
}

}  // namespace

// ---------------------------------------------------------------- operations

void openConsole() {
    hosted = hostPresent() != 0;
    // The alternate screen keeps no scrollback, and the cursor is hidden.
    if (hosted) hostWrite(vtEnterScreen, int(sizeof vtEnterScreen) - 1);
    screenOpen(hosted, pageColumns, pageLines);
}

bool keyWaiting() { return hosted && hostKeyWaiting(); }

int readKey() {
    if (!hosted) noKeyboard();
    for (;;) {
        comeBackIfHidden();
        const int code = hostTakeKey();
        if (code >= 0) return code;
        flushOutput();
        // Waiting for a player: the sleeps after this one start afresh.
        paceForget();
        hostWait(-1, 1);
    }
}

void waitForRoom(int, int) {
    // The terminal is always the play area's size: the page fits the font
    // to the window instead. Only an absence holds the world here.
    comeBackIfHidden();
}

const char* controlsHint() { return "A key or a tap jumps."; }

bool consoleResumed() {
    const bool wasAway = resumed;
    resumed = false;
    return wasAway;
}

void clearConsole() { screenClear(); }

void cursorToTopLeft() { screenHome(); }

void sleepMillis(int ms) {
    // The sleep counts from when it is asked for: sending the output is
    // part of it. It keeps to the clock (pace.h): a browser's timers fire
    // late, by a fraction of a millisecond on a quiet page and by 5 to 20
    // (more now and then) when the page draws or the machine is busy, and
    // a slow device stalls now and then.
    const double start = hostNow();
    flushOutput();
    if (ms <= 0 || !hosted) return;
    const double end = paceSleepEnd(start, ms);
    for (;;) {
        // A hidden page ends the sleep at once: the next wait for room or
        // for a key stands still until it is shown again, and nothing is
        // made up afterwards.
        if (hostHidden()) {
            paceForget();
            return;
        }
        // Timers count whole milliseconds, and browsers hold a timer of
        // under 4 ms that is set from a timer (as each tick's is) back to
        // 4 ms: within a millisecond of the end, the sleep is over.
        const int wait = paceTimerMillis(end - hostNow());
        if (wait == 0) break;
        hostWait(wait, 0);
        if (flushHeld) flushOutput();
    }
    paceSleepEnded(hostNow());
}

long long clockMillis() { return static_cast<long long>(hostNow()); }

void writeText(const char* text, int length) { screenWrite(text, length); }

// The screen model's way out to the terminal.
int writeToTerminal(const char* bytes, int length) {
    if (hosted && length > 0) hostWrite(bytes, length);
    return length;
}
