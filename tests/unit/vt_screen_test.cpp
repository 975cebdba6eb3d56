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
#include "console/vt/vt_input.h"
#include "console/vt/vt_screen.h"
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

// A terminal driven by the screen functions alone, without the game: what
// it has been sent, and how many bytes more it takes before it stops
// reading (-1: all).
struct SlowTerminal {
    std::unique_ptr<VtermTerminal> screen;
    std::string sent;
    long long room = -1;
    int writes = 0;
};
SlowTerminal* slow = nullptr;

// The scripted console the game runs on, or the slow terminal.
int writeToTerminal(const char* bytes, int length) {
    if (slow != nullptr) {
        ++slow->writes;
        int taken = length;
        if (slow->room >= 0 && taken > slow->room) taken = int(slow->room);
        if (slow->room >= 0) slow->room -= taken;
        slow->sent.append(bytes, size_t(taken));
        slow->screen->feed(std::string(bytes, size_t(taken)));
        return taken;
    }
    ++course->writes;
    course->bytes += length;
    course->diffing->feed(std::string(bytes, size_t(length)));
    return length;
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

// ---------------------------------------------------------------- a
// terminal that stops reading

// The screen functions alone over a terminal that takes only so many bytes
// and then stops reading, as a full line or a stopped terminal does, until
// it reads again; ticks shaped as the game's (home, the field, the flush,
// then the status line). The screen the terminal ends on must be what a
// full redraw of the last two ticks shows, and what goes meanwhile must
// stay bounded: frames the terminal had no time for are dropped, not
// queued.
class PendingOutput : public ::testing::Test {
protected:
    void SetUp() override { slow = &t; }
    void TearDown() override { slow = nullptr; }

    // columns and lines are what the terminal reports; the emulator is
    // 80x25 where it reports 0x0.
    void open(bool isTerminal, int columnsNow, int linesNow) {
        columns = columnsNow > 0 ? columnsNow : 80;
        lines = linesNow > 0 ? linesNow : 25;
        t.sent.clear();
        t.room = -1;
        t.screen = std::make_unique<VtermTerminal>(lines, columns);
        screenOpen(isTerminal, columnsNow, linesNow);
        screenClear();
    }
    // The field of tick n: 20 lines of 60 columns.
    static std::string field(int n) {
        std::string text;
        for (int row = 0; row < 20; ++row) {
            std::string line = "tick " + std::to_string(n) + " row " + std::to_string(row) + " ";
            line.resize(60, char('a' + (n + row) % 26));
            text += line + "\n";
        }
        return text;
    }
    static std::string status(int n) { return "Speed: " + std::to_string(n) + " km/h "; }
    static void write(const std::string& text) { screenWrite(text.data(), int(text.size())); }
    // Tick n, its flush held back (the terminal's answer awaited) unless
    // flush is set; true when the flush sent something.
    static bool tick(int n, bool flush) {
        screenHome();
        write(field(n));
        const bool sent = flush && screenFlush();
        write(status(n));
        return sent;
    }
    // The plain stream of the last two ticks, whole.
    static std::string lastTicks(int n) { return vtHomeAndErase + field(n - 1) + status(n - 1) + vtHome + field(n); }
    size_t sentSince(size_t before) const { return t.sent.size() - before; }

    void expectShowsRedrawOf(const std::string& text) {
        VtermTerminal redraw(lines, columns);
        redraw.feed(vtHomeAndErase + text);
        for (int row = 0; row < lines; ++row)
            ASSERT_EQ(t.screen->row(row), redraw.row(row)) << "row " << row;
        EXPECT_EQ(t.screen->cursor().row, redraw.cursor().row);
        EXPECT_EQ(t.screen->cursor().col, redraw.cursor().col);
    }

    SlowTerminal t;
    int columns = 0;
    int lines = 0;
};

TEST_F(PendingOutput, AModelledTerminalThatStopsReadingGetsTheLatestScreenWhenItReadsAgain) {
    open(true, 80, 25);
    ASSERT_TRUE(tick(0, true));
    EXPECT_FALSE(screenPending());
    // The terminal takes part of the next tick's changes, a cut escape
    // sequence perhaps, and then stops reading.
    t.room = 300;
    ASSERT_TRUE(tick(1, true));
    EXPECT_TRUE(screenPending());
    const size_t stopped = t.sent.size();
    for (int n = 2; n <= 50; ++n) {
        screenHome();
        write(field(n));
        EXPECT_FALSE(screenFlush(vtStatusRequest, 4)) << "a flush behind pending bytes, tick " << n;
        EXPECT_FALSE(screenWritePending());
        write(status(n));
    }
    EXPECT_EQ(sentSince(stopped), 0u);
    // Reading again: the rest of tick 1, then only what differs from it.
    t.room = -1;
    EXPECT_TRUE(screenWritePending());
    EXPECT_FALSE(screenPending());
    screenHome();
    write(field(51));
    ASSERT_TRUE(screenFlush(vtStatusRequest, 4));
    EXPECT_LT(sentSince(stopped), 2 * lastTicks(51).size()) << "more than a screen or so after 49 ticks";
    EXPECT_EQ(t.sent.substr(t.sent.size() - 4), vtStatusRequest);
    expectShowsRedrawOf(lastTicks(51));
}

// Terminals the model does not hold: of unknown size (QTerminal's pty, a
// serial line) and larger than the model. A terminal that keeps up gets
// the plain stream exactly as written; one that does not gets no queue of
// old frames: at most the frame before, drawn whole, and the latest.
TEST_F(PendingOutput, ThePlainStreamDropsFramesTheTerminalHadNoTimeFor) {
    for (const auto& [reportedColumns, reportedLines] :
         {std::pair{0, 0}, std::pair{screenMaxColumns + 60, 50}, std::pair{80, screenMaxLines + 1}}) {
        SCOPED_TRACE(std::to_string(reportedColumns) + "x" + std::to_string(reportedLines));
        open(true, reportedColumns, reportedLines);
        ASSERT_TRUE(tick(0, true));
        for (int n = 1; n <= 3; ++n) {
            const size_t before = t.sent.size();
            ASSERT_TRUE(tick(n, true));
            EXPECT_EQ(t.sent.substr(before), status(n - 1) + vtHome + field(n)) << "the plain stream as written";
        }
        // Flushes held back (the terminal has not answered): the frames
        // meanwhile are not kept.
        for (int n = 4; n <= 60; ++n) tick(n, false);
        size_t before = t.sent.size();
        ASSERT_TRUE(tick(61, true));
        EXPECT_EQ(t.sent.substr(before), lastTicks(61));
        // A terminal that stops reading part way through a flush.
        t.room = 500;
        before = t.sent.size();
        ASSERT_TRUE(tick(62, true));
        EXPECT_TRUE(screenPending());
        const std::string cutShort = status(61) + vtHome + field(62);
        ASSERT_EQ(t.sent.substr(before), cutShort.substr(0, 500));
        before = t.sent.size();
        for (int n = 63; n <= 120; ++n) EXPECT_FALSE(tick(n, true));
        EXPECT_EQ(sentSince(before), 0u);
        t.room = -1;
        ASSERT_TRUE(tick(121, true));
        EXPECT_EQ(t.sent.substr(before), cutShort.substr(500) + lastTicks(121));
        expectShowsRedrawOf(lastTicks(121));
        if (HasFailure()) return;
    }
}

// Output that is not a terminal (a pipe, a file) wants every byte, whatever
// the flushes: nothing is dropped, however much comes between them.
TEST_F(PendingOutput, OutputThatIsNotATerminalGetsEveryFrame) {
    open(false, 0, 0);
    std::string expected = vtHomeAndErase;
    for (int n = 0; n < 150; ++n) {
        tick(n, false);
        expected += vtHome + field(n) + status(n);
    }
    tick(150, true);
    expected += vtHome + field(150);
    EXPECT_EQ(t.sent.size(), expected.size());
    EXPECT_TRUE(t.sent == expected);
}

// What cannot wait for the pending bytes: a lost screen (a stop, a resize)
// drops them, cancelling the escape sequence they may have cut; a notice
// shows at once; the model's leaving for the plain stream (output that
// scrolls) is drawn whole once the terminal reads again.
TEST_F(PendingOutput, LostScreensNoticesAndTheModelLeftBehindPendingBytes) {
    for (int cut : {3, 150, 699, 1000}) {
        SCOPED_TRACE("the terminal stops after " + std::to_string(cut) + " bytes");
        open(true, 80, 25);
        tick(0, true);
        t.room = cut;
        screenLost();  // the whole screen, erased first, is sent: cut inside it
        tick(1, true);
        ASSERT_TRUE(screenPending());
        screenHome();
        write(field(2));
        screenLost();
        EXPECT_FALSE(screenPending());
        t.room = -1;
        size_t before = t.sent.size();
        ASSERT_TRUE(screenFlush());
        EXPECT_EQ(t.sent[before], '\x18') << "the next write cancels a cut sequence first";
        expectShowsRedrawOf(field(2));

        t.room = cut;
        screenLost();
        tick(3, true);
        ASSERT_TRUE(screenPending());
        const std::string notice = "Make the terminal at least 60x21 to play.";
        t.room = -1;
        screenNotice(notice.data(), int(notice.size()));
        EXPECT_FALSE(screenPending());
        expectShowsRedrawOf(notice);
        screenLost();
        screenFlush();
        expectShowsRedrawOf(field(3) + status(3));

        // Output that scrolls, written behind pending bytes.
        t.room = cut;
        screenLost();
        tick(4, true);
        ASSERT_TRUE(screenPending());
        screenHome();
        std::string scrolling;
        for (int row = 0; row < 30; ++row) scrolling += "line " + std::to_string(row) + "\n";
        write(scrolling);
        EXPECT_FALSE(screenFlush());
        t.room = -1;
        ASSERT_TRUE(screenFlush());
        VtermTerminal redraw(lines, columns);
        redraw.feed(vtHomeAndErase + scrolling);
        for (int row = 0; row < lines; ++row) EXPECT_EQ(t.screen->row(row), redraw.row(row)) << "row " << row;
        if (HasFailure()) return;
    }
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
