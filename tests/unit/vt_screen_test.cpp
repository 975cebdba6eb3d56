// The screen model against full redraws, in a real terminal emulator
// (libvterm). The real game (app/, display/, game/) plays a scripted course
// over a console of this file's own, which behaves as the POSIX console
// does: its output goes through the screen model to one emulator, while
// the plain stream, every frame written out whole as the console wrote it
// before the model, goes to a second emulator. After every write the two
// screens must be the same in every cell, erased cells told from written
// spaces, and the cursor in the same place.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/mainloop.h"
#include "console/console.h"
#include "console/testing.h"
#include "console/vt_input.h"
#include "console/vt_screen.h"
#include "game/game.h"
#include "tests/support/vterm_terminal.h"

namespace {

using testsupport::VtermTerminal;

// ---------------------------------------------------------------- the console

// What can happen while the game waits for a key: a key arrives, the
// program is stopped and continued, or the terminal is resized.
struct Event {
    enum Kind { key, stop, resize } kind;
    int code = 0;     // key
    int columns = 0;  // resize
    int lines = 0;
};

struct Course {
    std::unique_ptr<VtermTerminal> diffing;
    std::unique_ptr<VtermTerminal> plain;
    int columns = 80;
    int lines = 25;

    // The plain stream not yet written, and what has been written since
    // the last clear or cursor home: how the console drew before the model.
    std::string plainOutput;
    std::string plainLog;

    std::deque<int> keysWaiting;       // there before the game asks
    std::deque<Event> whileWaiting;    // one at a time, each time the game waits for a key
    std::deque<std::pair<int, int>> grownSizes;  // taken while the terminal is too small

    bool repaintPending = false;
    bool sizeChanged = true;
    bool resumed = false;  // for consoleResumed
    int roomColumns = 0;   // the size last asked of waitForRoom
    int roomLines = 0;
    long long clock = 0;

    std::string where = "start";
    int writes = 0;
    long long bytes = 0;
    int comparisons = 0;
    int notices = 0;
    std::string mismatch;  // the first one
};

Course* course = nullptr;

void compareScreens() {
    Course& c = *course;
    ++c.comparisons;
    if (!c.mismatch.empty()) return;
    const VtermTerminal& a = *c.diffing;
    const VtermTerminal& b = *c.plain;
    for (int row = 0; row < a.lines(); ++row)
        for (int column = 0; column < a.columns(); ++column)
            if (a.cell(row, column) != b.cell(row, column)) {
                std::ostringstream out;
                out << c.where << ", row " << row << ", column " << column << ": the model shows \""
                    << a.row(row) << "\", full redraws \"" << b.row(row) << "\" ('.' erased)";
                c.mismatch = out.str();
                return;
            }
    const VTermPos ca = a.cursor();
    const VTermPos cb = b.cursor();
    if (ca.row != cb.row || ca.col != cb.col) {
        std::ostringstream out;
        out << c.where << ": the cursor at row " << ca.row << ", column " << ca.col << " against row " << cb.row
            << ", column " << cb.col;
        c.mismatch = out.str();
    }
}

// The plain stream goes out where the console flushes: before a sleep or
// a wait, and with a notice.
void sendPlain() {
    course->plain->feed(course->plainOutput);
    course->plainOutput.clear();
}

void flushBoth() {
    screenFlush();
    sendPlain();
    compareScreens();
}

void appendPlainLog(const std::string& text) {
    course->plainLog += text;
    if (course->plainLog.size() > size_t(screenLogSize)) course->plainLog.resize(size_t(screenLogSize));
}

void repaintBoth() {
    Course& c = *course;
    c.repaintPending = false;
    screenResize(c.columns, c.lines);
    screenLost();
    screenFlush();
    c.plainOutput += vtHomeAndErase;
    c.plainOutput += c.plainLog;
    sendPlain();
    compareScreens();
}

void resizeTerminal(int columns, int lines) {
    Course& c = *course;
    c.columns = columns;
    c.lines = lines;
    c.diffing->resize(lines, columns);
    c.plain->resize(lines, columns);
    c.repaintPending = c.sizeChanged = true;
}

// While stopped, the shell had the terminal: it leaves its own text about.
void stopAndContinue() {
    const std::string shell = "\x1b[5;3H$ jobs\n[1]+  Stopped   polejump\n$ fg\npolejump\n";
    course->diffing->feed(shell);
    course->plain->feed(shell);
    course->repaintPending = course->sizeChanged = true;
    course->resumed = true;
}

}  // namespace

// The scripted console the game runs on.
void writeToTerminal(const char* bytes, int length) {
    ++course->writes;
    course->bytes += length;
    course->diffing->feed(std::string(bytes, size_t(length)));
}

void openConsole() { screenOpen(true, course->columns, course->lines); }

bool keyWaiting() { return !course->keysWaiting.empty(); }

int readKey() {
    Course& c = *course;
    for (;;) {
        // A terminal that became too small while the game waited holds the
        // screen back until it has grown, as the real console does.
        if (c.sizeChanged && c.roomColumns > 0) waitForRoom(c.roomColumns, c.roomLines);
        if (c.repaintPending) repaintBoth();
        if (!c.keysWaiting.empty()) {
            const int code = c.keysWaiting.front();
            c.keysWaiting.pop_front();
            return code;
        }
        flushBoth();
        if (c.whileWaiting.empty()) throw std::runtime_error("the script has no key left");
        const Event event = c.whileWaiting.front();
        c.whileWaiting.pop_front();
        if (event.kind == Event::key) c.keysWaiting.push_back(event.code);
        else if (event.kind == Event::stop) stopAndContinue();
        else resizeTerminal(event.columns, event.lines);
    }
}

void waitForRoom(int columns, int lines) {
    Course& c = *course;
    c.roomColumns = columns;
    c.roomLines = lines;
    if (!c.sizeChanged) return;
    bool waited = false;
    for (;;) {
        c.sizeChanged = false;
        screenResize(c.columns, c.lines);
        if (c.columns >= columns && c.lines >= lines) break;
        waited = true;
        ++c.notices;
        std::string notice = "Make the terminal at least " + std::to_string(columns) + "x" +
                             std::to_string(lines) + " to play.";
        if (int(notice.size()) > c.columns) notice.resize(size_t(c.columns));
        screenNotice(notice.data(), int(notice.size()));
        c.plainOutput += vtHomeAndErase + notice;
        sendPlain();
        compareScreens();
        if (c.grownSizes.empty()) throw std::runtime_error("the script has no size left");
        resizeTerminal(c.grownSizes.front().first, c.grownSizes.front().second);
        c.grownSizes.pop_front();
    }
    if (waited) {
        c.repaintPending = true;
        c.resumed = true;
    }
}

const char* controlsHint() { return terminalControlsHint; }

bool consoleResumed() {
    const bool wasAway = course->resumed;
    course->resumed = false;
    return wasAway;
}

void clearConsole() {
    course->repaintPending = false;
    screenClear();
    course->plainOutput += vtHomeAndErase;
    course->plainLog.clear();
}

void cursorToTopLeft() {
    if (course->repaintPending) {
        course->repaintPending = false;
        screenLost();
        course->plainOutput += vtHomeAndErase;
    } else {
        course->plainOutput += vtHome;
    }
    screenHome();
    course->plainLog.clear();
}

void sleepMillis(int ms) {
    flushBoth();
    if (ms > 0) course->clock += ms;
}

long long clockMillis() { return course->clock; }

void writeText(const char* text, int length) {
    screenWrite(text, length);
    course->plainOutput.append(text, size_t(length));
    appendPlainLog(std::string(text, size_t(length)));
}

namespace {

class ScreenEquality : public ::testing::Test {
protected:
    void SetUp() override {
        resetRandom();
        restartGame();
        shoutTimer = 0;
        onGround = true;
        jumpRequested = false;
    }
    void TearDown() override { course = nullptr; }

    void start(int columns, int lines) {
        c.columns = columns;
        c.lines = lines;
        c.diffing = std::make_unique<VtermTerminal>(lines, columns);
        c.plain = std::make_unique<VtermTerminal>(lines, columns);
        course = &c;
        openConsole();
    }

    // A player who jumps when the nearest pole ahead is about 13 ticks
    // away, which clears it.
    static bool poleComing() {
        float nearest = float(fieldWidth);
        for (int i = 0; i < poleCount; ++i)
            if (poleX[i] > 5.0f && poleX[i] < nearest) nearest = poleX[i];
        return onGround && nearest + 0.5f <= 3.0f + 13.0f * speed / 40.0f;
    }

    // Runs ticks of play; keys lists the ticks (counted from 0 here) at
    // whose start a key is waiting, and until jumpUntil the player jumps
    // the poles; events run before the tick they name.
    // Stops after the tick in which a pole hits, when stopAtHit is set.
    // Returns the number of hits.
    int play(int ticks, const std::vector<int>& keys,
             const std::vector<std::pair<int, std::function<void()>>>& events = {}, bool stopAtHit = false,
             int jumpUntil = 0) {
        int hits = 0;
        for (int t = 0; t < ticks; ++t) {
            for (const auto& [at, event] : events)
                if (at == t) event();
            for (int at : keys)
                if (at == t) c.keysWaiting.push_back(' ');
            if (t < jumpUntil && c.keysWaiting.empty() && poleComing()) c.keysWaiting.push_back('j');
            c.where = "tick " + std::to_string(tickCount);
            // After a stop, or once a terminal too small has grown, the
            // game waits for a key before the world goes on.
            const bool tooSmall = c.sizeChanged && (c.columns < fieldWidth || c.lines < fieldHeight + 1);
            if (!gameOver && (c.resumed || tooSmall)) c.whileWaiting.push_front({Event::key, 'r'});
            const bool plainTick = !c.repaintPending && !c.sizeChanged && !gameOver;
            const int writesBefore = c.writes;
            runTick();
            ++tickCount;
            if (plainTick) {
                EXPECT_EQ(c.writes - writesBefore, 1) << c.where << ": one write per tick";
            }
            if (shoutTimer > 0) sawShout = true;
            if (playerY >= 3.0f) sawHighFigure = true;
            if (gameOver) ++hits;
            if (!c.mismatch.empty() || (gameOver && stopAtHit)) break;
        }
        return hits;
    }

    Course c;
    int tickCount = 0;
    bool sawShout = false;
    bool sawHighFigure = false;
};

TEST_F(ScreenEquality, AScriptedGameLooksTheSameAsFullRedraws) {
    start(80, 25);

    // The title, resized too narrow while it waits (the size notice), back,
    // stopped and continued, then a key.
    c.whileWaiting = {{Event::resize, 0, 50, 24}, {Event::stop}, {Event::key, 'a'}};
    c.grownSizes = {{80, 25}};
    c.where = "title";
    showTitleScreen();
    startPlay();
    ASSERT_EQ(c.mismatch, "");

    // A run with jumps and their shouts, a stop and continue in play and
    // one while a key is waiting, a resize to a larger terminal, and then
    // no more keys until a pole hits.
    const int hits = play(600, {},
                          {{45, stopAndContinue},
                           {100, stopAndContinue},
                           {101, [&] { c.keysWaiting.push_back('k'); stopAndContinue(); }},
                           {150, [&] { resizeTerminal(100, 30); }}},
                          /*stopAtHit=*/true, /*jumpUntil=*/250);
    ASSERT_EQ(c.mismatch, "");
    ASSERT_EQ(hits, 1) << "no pole hit the figure";
    ASSERT_GT(tickCount, 250) << "the run ended before all its events";
    EXPECT_TRUE(sawShout);
    EXPECT_TRUE(sawHighFigure);

    // The game-over screen, stopped and continued while it waits; a key
    // starts the next run. In it the terminal becomes too small and grows
    // again in two steps, and the figure jumps.
    // Keys to spare, for more hits.
    c.whileWaiting = {{Event::stop}, {Event::key, 'b'}, {Event::key, 'c'}, {Event::key, 'd'}};
    const int notices = c.notices;
    play(200, {5},
         {{30, [&] {
               resizeTerminal(50, 15);
               c.grownSizes = {{59, 30}, {60, 21}};
           }},
          {80, [&] { resizeTerminal(80, 25); }}},
         false, 200);
    EXPECT_EQ(c.mismatch, "");
    EXPECT_EQ(c.notices - notices, 2) << "the size notice, at 50x15 and at 59x30";
    EXPECT_GT(tickCount, 400);
}

TEST_F(ScreenEquality, ATerminalTooSmallAtTheStartShowsTheNoticeThenTheTitle) {
    // 40x6: only the notice, cut to fit; once the terminal has grown the
    // title, and then play, modelled.
    start(40, 6);
    c.grownSizes = {{80, 25}};
    c.whileWaiting = {{Event::stop}, {Event::key, 'a'}, {Event::key, 'b'}, {Event::key, 'c'}};
    c.where = "title";
    showTitleScreen();
    startPlay();
    ASSERT_EQ(c.mismatch, "");
    EXPECT_EQ(c.notices, 1) << "the notice, until the terminal grew";
    const long long bytesBefore = c.bytes;
    const int writesBefore = c.writes;
    play(100, {}, {}, false, 100);
    EXPECT_EQ(c.mismatch, "");
    // Whole frames would be over 1,200 bytes each.
    EXPECT_LT((c.bytes - bytesBefore) / (c.writes - writesBefore), 300) << "frames not modelled again";
}

TEST_F(ScreenEquality, AFrameOnATerminalOfExactlyItsSizeUsesTheLastColumnAndLine) {
    // 60x21: every row's last cell is written (the pending wrap), and the
    // status line is the last line.
    start(60, 21);
    c.whileWaiting = {{Event::key, 'a'}, {Event::key, 'b'}, {Event::key, 'c'}};
    c.where = "title";
    showTitleScreen();
    startPlay();
    play(200, {}, {{70, stopAndContinue}}, false, 200);
    EXPECT_EQ(c.mismatch, "");
}

TEST_F(ScreenEquality, ATerminalWiderThanTheModelGetsThePlainStream) {
    start(screenMaxColumns + 10, 30);
    c.whileWaiting = {{Event::key, 'a'}, {Event::key, 'b'}};
    c.where = "title";
    showTitleScreen();
    startPlay();
    const long long bytesBefore = c.bytes;
    const int writesBefore = c.writes;
    play(50, {}, {{20, stopAndContinue}}, false, 50);
    EXPECT_EQ(c.mismatch, "");
    EXPECT_GT((c.bytes - bytesBefore) / (c.writes - writesBefore), 1200) << "whole frames, as written";
}

// A real terminal emulator answers the status request that ends a flush
// with exactly what the console's input takes for an answer, and the
// request changes nothing on the screen.
TEST(StatusRequest, AnsweredByATerminalEmulatorAndTakenOutOfTheKeys) {
    VtermTerminal plain(5, 20);
    VtermTerminal asked(5, 20);
    plain.feed("\x1b[H\x1b[2Jframe");
    asked.feed(std::string("\x1b[H\x1b[2Jframe") + vtStatusRequest);
    const std::string reply = asked.takeReplies();
    EXPECT_EQ(reply, vtStatusAnswer);
    EXPECT_EQ(plain.takeReplies(), "");
    for (int r = 0; r < 5; ++r) EXPECT_EQ(asked.row(r), plain.row(r));
    EXPECT_EQ(asked.cursor().col, plain.cursor().col);

    inputOpen();
    const std::string typed = "x" + reply + "y";
    inputTake(reinterpret_cast<const unsigned char*>(typed.data()), int(typed.size()), 0);
    std::string keys;
    while (inputKeyReady(0)) keys += char(inputNextKey());
    EXPECT_EQ(keys, "xy");
    EXPECT_EQ(inputTakeAnswers(), 1);
}

}  // namespace
