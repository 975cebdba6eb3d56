// A scripted console for tests: keys pushed by the test, a clock set by
// hand, and everything written captured as text. Clearing, cursor home and
// sleeps appear in the captured text as markers, in the order they happened,
// so a test can read the whole course of a screen or a tick.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace fake {

inline constexpr const char* clearMark = "[cls]";
inline constexpr const char* homeMark = "[home]";
// Written by waitForRoom each time the scripted console is too small.
inline constexpr const char* tooSmallMark = "[small]";

// Thrown by readKey when it would wait and the script has no key left.
struct ScriptEnded {};

// Empties keys and output, sets the clock to 0 and restarts the random
// sequence.
void reset();

// Keys that are waiting from now on.
void pushKeys(std::initializer_list<int> codes);
// Keys pressed when the clock reaches when: keyWaiting sees them from then
// on, and readKey waiting for a key lets the clock run on to them.
void pushKeysAt(long long when, std::initializer_list<int> codes);
int keysLeft();

// Everything written since the last reset or take, then forgets it.
std::string takeOutput();

// The clock as clockMillis reports it; sleeps advance it. workPerReading is
// added after every reading, to stand for time spent working.
extern long long clockNow;
extern int workPerReading;

// Every sleep asked for, in order.
extern std::vector<int> sleeps;

// The console's size as waitForRoom sees it. While it is too small, each
// call writes tooSmallMark, lets pausedMillis of clock time pass and takes
// the next size from grownSizes; with none left it throws ScriptEnded, as
// the real console would wait for ever.
extern int columns;
extern int lines;
extern std::vector<std::pair<int, int>> grownSizes;
extern int pausedMillis;

// What controlsHint gives the title's credit line.
extern std::string controls;

// What consoleResumed reports, once: set by a test to stand for a stop and
// `fg`, and by waitForRoom when it has waited for the console to grow.
extern bool resumed;

}  // namespace fake
