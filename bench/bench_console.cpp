// A console for the micro-benchmark that touches no terminal: output goes
// into a fixed buffer in memory, as the real console's does, and a sleep
// hands the buffer to the "terminal" by forgetting it, so the cost of the
// write itself stays out. Keys come from a switch the benchmark sets; the
// clock moves only by the sleeps asked for, which take no time. Nothing
// here allocates, so the numbers are the game's
// own work and not the harness's.
#include "bench/bench_console.h"

#include <cstring>

#include "console/console.h"

namespace benchConsole {

bool keyAlwaysWaiting = false;
long long bytesFlushed = 0;
long long flushes = 0;

}  // namespace benchConsole

namespace {

char output[16384];
int outputLength = 0;

void flushOutput() {
    if (outputLength == 0) return;
    benchConsole::bytesFlushed += outputLength;
    benchConsole::flushes += 1;
    outputLength = 0;
}

void append(const char* text, int length) {
    if (length > int(sizeof output) - outputLength) flushOutput();
    if (length > int(sizeof output)) length = int(sizeof output);
    std::memcpy(output + outputLength, text, static_cast<size_t>(length));
    outputLength += length;
}

}  // namespace

void openConsole() {}

bool keyWaiting() { return benchConsole::keyAlwaysWaiting; }

int readKey() { return ' '; }

void waitForRoom(int, int) {}

bool consoleResumed() { return false; }

void clearConsole() { append("\x1b[H\x1b[2J", 7); }

void cursorToTopLeft() { append("\x1b[H", 3); }

// The clock: the sum of the sleeps, so that a wait for a time (the
// game-over screen's hold) ends.
static long long sleptMillis = 0;

void sleepMillis(int ms) {
    flushOutput();
    if (ms > 0) sleptMillis += ms;
}

long long clockMillis() { return sleptMillis; }

void writeText(const char* text, int length) {
    if (length > 0) append(text, length);
}

