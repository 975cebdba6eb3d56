// A console for the micro-benchmark that touches no terminal: output goes
// through the screen model of an 80x25 terminal, as the real console's
// does, and a flush hands the changes to the "terminal" by counting them,
// so the cost of the write itself stays out. Keys come from a switch the
// benchmark sets; the clock moves only by the sleeps asked for, which take
// no time. Nothing here allocates, so the numbers are the game's own work
// and not the harness's.
#include "bench/bench_console.h"

#include "console/console.h"
#include "console/vt/vt_screen.h"

namespace benchConsole {

bool keyAlwaysWaiting = false;
long long bytesFlushed = 0;
long long flushes = 0;

}  // namespace benchConsole

// The screen model shared by the VT terminals hands its bytes here.
int writeToTerminal(const char*, int length) {
    benchConsole::bytesFlushed += length;
    benchConsole::flushes += 1;
    return length;
}

void openConsole() { screenOpen(true, 80, 25); }

bool keyWaiting() { return benchConsole::keyAlwaysWaiting; }

int readKey() { return ' '; }

void waitForRoom(int, int) {}

bool consoleResumed() { return false; }
const char* controlsHint() { return terminalControlsHint; }

void clearConsole() { screenClear(); }

void cursorToTopLeft() { screenHome(); }

// The clock: the sum of the sleeps, so that a wait for a time (the
// game-over screen's hold) ends.
static long long sleptMillis = 0;

void sleepMillis(int ms) {
    screenFlush();
    if (ms > 0) sleptMillis += ms;
}

long long clockMillis() { return sleptMillis; }

void writeText(const char* text, int length) { screenWrite(text, length); }

