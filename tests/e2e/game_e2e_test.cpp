// The real game in a real terminal, from the title through a run that ends
// to the next run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/tmux_session.h"

namespace e2e {
namespace {

class Game : public ::testing::Test {
protected:
    void SetUp() override {
        if (!requireTool(tmuxAvailable(), "tmux")) return;
    }
};

bool hasLetter(const std::string& line) {
    for (char c : line)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return false;
}

bool showsShout(const Screen& s) {
    for (int row = 0; row < 19; ++row)
        if (hasLetter(s[row])) return true;
    return false;
}

bool showsGameOver(const Screen& s) { return !s.empty() && s[0] == "You are dead."; }

TEST_F(Game, TitleThenAnyKeyStartsPlayWithTheFrameAndStatusLine) {
    TmuxSession session;
    session.startGame(/*recordOutput=*/true);
    Screen screen = session.waitForScreen(showsTitle);
    ASSERT_TRUE(showsTitle(screen)) << ::testing::PrintToString(screen);
    EXPECT_EQ(screen[4], "");
    EXPECT_EQ(screen[6], "");
    EXPECT_FALSE(screen[7].empty()) << "credit line";
    for (int row = 0; row < 4; ++row) EXPECT_FALSE(screen[row].empty()) << "story line " << row;
    EXPECT_EQ(session.display("#{cursor_flag} #{alternate_on}"), "0 1");

    session.sendText("q");
    screen = session.waitForScreen(isPlayScreen);
    ASSERT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
    EXPECT_EQ(screen[19], std::string(60, '#'));
    const auto status = parseStatus(screen[20]);
    ASSERT_TRUE(status);
    EXPECT_EQ(screen[20].rfind("Speed: 3", 0), 0u);
    EXPECT_GE(status->speed, 30.025);
    EXPECT_LT(status->speed, 31.7) << "the first stack has not arrived yet";
    EXPECT_EQ(status->score, 0);
    EXPECT_TRUE(figureOnGround(screen));
    // The cursor rests after the status line's final space.
    EXPECT_EQ(session.display("#{cursor_y}"), "20");

    // The status line of the very first tick, as written to the terminal.
    const std::string written = session.output();
    const size_t first = written.find("Speed: ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(written.substr(first, 31), "Speed: 30.025000 km/h Score: 0 ");
    EXPECT_EQ(written.substr(0, first).find("Speed"), std::string::npos);
}

// tmux answers the game's status requests itself: through play without a
// key the game keeps asking, which it does only as answers come, and reads
// them (four bytes each) without taking any for a key: the figure stays on
// the ground.
TEST_F(Game, TmuxAnswersEveryStatusRequestAndNoneIsAKey) {
    TmuxSession session;
    session.startGame(/*recordOutput=*/true);
    ASSERT_TRUE(session.screenHolds(showsTitle));
    const pid_t game = session.gamePid();
    ASSERT_GT(game, 0);
    // What it has read so far (its libraries too), before any key.
    const long long readBefore = bytesRead(game);
    session.sendText("q");
    // 40 ticks and more, the figure still on the ground; then the first
    // pole ends the run (some 70 ticks). tmux answers at once, so the game
    // asks after every fifth frame or so.
    Screen screen = session.waitForScreen([](const Screen& s) {
        const auto status = isPlayScreen(s) ? parseStatus(s[20]) : std::nullopt;
        return status && status->speed >= 31.0;
    });
    ASSERT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
    EXPECT_TRUE(figureOnGround(screen)) << ::testing::PrintToString(screen);
    screen = session.waitForScreen(showsGameOver);
    ASSERT_TRUE(showsGameOver(screen)) << ::testing::PrintToString(screen);
    EXPECT_EQ(screen[4], "Final score: 0");
    const std::string output = session.output();
    int requests = 0;
    for (size_t at = output.find("\x1b[5n"); at != std::string::npos; at = output.find("\x1b[5n", at + 1))
        ++requests;
    EXPECT_GE(requests, 8);
    // The key, and an answer for every request but the title's and the
    // last one, which may still be on their way.
    EXPECT_GE(bytesRead(game) - readBefore, 1 + 4 * (requests - 2));
}

TEST_F(Game, AKeyLiftsTheFigureAndShowsTheShout) {
    TmuxSession session;
    session.startGame();
    ASSERT_TRUE(session.screenHolds(showsTitle));
    session.sendText("s");
    Screen screen = session.waitForScreen(isPlayScreen);
    ASSERT_TRUE(isPlayScreen(screen) && figureOnGround(screen) && !showsShout(screen))
        << ::testing::PrintToString(screen);

    session.sendText(" ");
    screen = session.waitForScreen(
        [](const Screen& s) { return isPlayScreen(s) && figureInTheAir(s) && showsShout(s); });
    ASSERT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
    EXPECT_TRUE(figureInTheAir(screen)) << ::testing::PrintToString(screen);
    EXPECT_TRUE(showsShout(screen)) << ::testing::PrintToString(screen);
    // The figure comes down again and the shout goes away.
    EXPECT_TRUE(session.screenHolds(
        [](const Screen& s) { return isPlayScreen(s) && figureOnGround(s) && !showsShout(s); }));
}

TEST_F(Game, FigureThatNeverJumpsIsHitAndTheNextRunStartsOnAKey) {
    TmuxSession session;
    session.startGame(/*recordOutput=*/true);
    ASSERT_TRUE(session.screenHolds(showsTitle));
    session.sendText("g");
    Screen screen = session.waitForScreen(showsGameOver);
    ASSERT_TRUE(showsGameOver(screen)) << ::testing::PrintToString(screen);
    ASSERT_GE(screen.size(), 10u);
    EXPECT_FALSE(screen[1].empty()) << "story line";
    EXPECT_EQ(screen[2], "It is all over.");
    EXPECT_EQ(screen[3], "");
    EXPECT_EQ(screen[6], "");
    EXPECT_EQ(screen[7], "");
    EXPECT_EQ(screen[8], "");
    EXPECT_EQ(screen[9], "Press any key to try again.");

    // The last status line written before the game-over screen: the screen
    // as the output had left it just before the erase that begins it.
    const std::string written = session.output();
    const size_t dead = written.find("You are dead.");
    ASSERT_NE(dead, std::string::npos);
    const size_t erase = written.rfind("\x1b[2J", dead);
    ASSERT_NE(erase, std::string::npos);
    const Screen before = replayOutput(written.substr(0, erase), 80, 25);
    const auto status = parseStatus(before[20]);
    ASSERT_TRUE(status) << ::testing::PrintToString(before);
    EXPECT_EQ(screen[4], "Final score: " + std::to_string(status->score));
    EXPECT_EQ(screen[5], "Final speed: " + status->speedText + " km/h");
    EXPECT_EQ(status->score, 0) << "the first stack ends the run";

    // The screen drops keys for its first half second; then a key starts
    // the next run.
    screen = session.pressUntil("n", isPlayScreen);
    ASSERT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
    const auto next = parseStatus(screen[20]);
    ASSERT_TRUE(next);
    EXPECT_LT(next->speed, status->speed) << "the speed starts again";
    EXPECT_EQ(next->score, 0);
    // The recording (tmux's pipe-pane) may lag behind the screen a little.
    std::string after;
    const auto end = std::chrono::steady_clock::now() + defaultDeadline;
    while ((after = session.output().substr(dead)).find("Speed: ") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    const size_t firstOfNext = after.find("Speed: ");
    ASSERT_NE(firstOfNext, std::string::npos);
    EXPECT_EQ(after.substr(firstOfNext, 31), "Speed: 30.025000 km/h Score: 0 ");
}

TEST_F(Game, TitleWaitsForRoomAndFitsTheSmallestTerminal) {
    TmuxSession session;
    session.resize(40, 15);
    session.startGame();
    // Too small: the size notice, cut to fit, and no piece of the title.
    const std::string notice = std::string("Make the terminal at least 60x21 to play.").substr(0, 40);
    Screen screen = session.waitForScreen([&](const Screen& s) { return !s.empty() && s[0] == notice; });
    ASSERT_EQ(screen.at(0), notice) << ::testing::PrintToString(screen);
    for (size_t row = 1; row < screen.size(); ++row) EXPECT_EQ(screen[row], "") << row;

    // At the smallest size that is enough, every line stands whole on its
    // own line: nothing wraps.
    session.resize(60, 21);
    screen = session.waitForScreen(showsTitle);
    ASSERT_TRUE(showsTitle(screen)) << ::testing::PrintToString(screen);
    for (int row = 0; row < 4; ++row) {
        EXPECT_FALSE(screen[row].empty()) << "story line " << row;
        EXPECT_EQ(screen[row].back(), '.') << "a story line ends with its sentence: " << screen[row];
    }
    EXPECT_EQ(screen[4], "");
    EXPECT_EQ(screen[6], "");
    EXPECT_NE(screen[7].find("Ctrl-C quits"), std::string::npos) << screen[7];
    for (size_t row = 8; row < screen.size(); ++row) EXPECT_EQ(screen[row], "") << row;
}

}  // namespace
}  // namespace e2e
