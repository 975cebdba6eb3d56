/*
 * Stands in for the console functions with state held in memory, so a test decides which keys
 * arrive, how large the console is and how time passes. The functions share one clock: sleeps,
 * readings, awaited keys and waits for room move it on, and a queued key counts as waiting once
 * the clock reaches its time. State outlives a test, so call reset before scripting the next one.
 */
#include "tests/unit/fake_console.h"

#include <deque>
#include <iterator>

#include "console/console.h"
#include "console/testing.h"

namespace fake {

long long clockNow = 0;
int workPerReading = 0;
std::vector<int> sleeps;
int columns = 80;
int lines = 25;
std::vector<std::pair<int, int>> grownSizes;
int pausedMillis = 0;
bool resumed = false;
std::string controls;

struct Key {
    long long at;
    int code;
};
// Kept sorted by time, so looking at the front alone tells whether a key is waiting.
static std::deque<Key> keys;
static std::string output;

void reset() {
    keys.clear();
    output.clear();
    sleeps.clear();
    clockNow = 0;
    workPerReading = 0;
    columns = 80;
    lines = 25;
    grownSizes.clear();
    pausedMillis = 0;
    resumed = false;
    controls = terminalControlsHint;
    resetRandom();
}

void pushKeysAt(long long when, std::initializer_list<int> codes) {
    // In the order pressed: after every key pressed at or before when.
    auto place = keys.end();
    while (place != keys.begin() && std::prev(place)->at > when) --place;
    // insert may invalidate place, so it is taken afresh from the result; stepping past the new
    // key keeps codes in the order given.
    for (int code : codes) place = std::next(keys.insert(place, Key{when, code}));
}

void pushKeys(std::initializer_list<int> codes) { pushKeysAt(clockNow, codes); }

int keysLeft() { return static_cast<int>(keys.size()); }

std::string takeOutput() {
    std::string taken;
    taken.swap(output);
    return taken;
}

}  // namespace fake

void openConsole() {}

bool keyWaiting() { return !fake::keys.empty() && fake::keys.front().at <= fake::clockNow; }

int readKey() {
    if (fake::keys.empty()) throw fake::ScriptEnded{};
    const fake::Key key = fake::keys.front();
    fake::keys.pop_front();
    // The clock never runs back: at 500, a key due at 300 leaves it at 500, one due at 700 moves
    // it to 700.
    if (key.at > fake::clockNow) fake::clockNow = key.at;  // waited for it
    return key.code;
}

void waitForRoom(int columns, int lines) {
    size_t next = 0;
    while (fake::columns < columns || fake::lines < lines) {
        fake::output += fake::tooSmallMark;
        fake::clockNow += fake::pausedMillis;
        if (next == fake::grownSizes.size()) throw fake::ScriptEnded{};
        fake::columns = fake::grownSizes[next].first;
        fake::lines = fake::grownSizes[next].second;
        ++next;
    }
    if (next > 0) fake::resumed = true;
    // Sizes not needed are dropped too, so they cannot serve a later wait.
    fake::grownSizes.clear();
}

const char* controlsHint() { return fake::controls.c_str(); }

bool consoleResumed() {
    const bool wasAway = fake::resumed;
    fake::resumed = false;
    return wasAway;
}

void clearConsole() { fake::output += fake::clearMark; }

void cursorToTopLeft() { fake::output += fake::homeMark; }

void sleepMillis(int ms) {
    fake::sleeps.push_back(ms);
    if (ms > 0) fake::clockNow += ms;
}

long long clockMillis() {
    // Taken before the work is added: with workPerReading 5, readings from 0 give 0, 5, 10.
    const long long now = fake::clockNow;
    fake::clockNow += fake::workPerReading;
    return now;
}

void writeText(const char* text, int length) {
    if (length > 0) fake::output.append(text, static_cast<size_t>(length));
}

