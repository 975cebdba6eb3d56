#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/mainloop.h"
#include "display/display.h"
#include "game/game.h"
#include "tests/unit/fake_console.h"
#include "tests/unit/game_state.h"

namespace {

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        resetGameState();
    }

    // Everything written from the final sleep marker of a tick: the status line.
    static std::string statusOf(const std::string& tickOutput) {
        const size_t frameEnd = tickOutput.rfind('\n');
        return frameEnd == std::string::npos ? tickOutput : tickOutput.substr(frameEnd + 1);
    }

    // Runs ticks until one ends the run; returns the output of the last one.
    static std::string playUntilHit(int limit = 2000) {
        std::string last;
        for (int i = 0; i < limit && !gameOver; ++i) {
            runTick();
            last = fake::takeOutput();
        }
        return last;
    }
};

const char* const titleText =
    "[cls]"
    "The poles are coming, and they will not slow down.\n"
    "You stand at the left edge of the world with nowhere to go but up.\n"
    "Every pole that passes brings the next one a little faster.\n"
    "Jump them all, and do not touch a single one.\n"
    "\n"
    "Press any key to start.\n"
    "\n"
    "polejump - written by the polejump team; any key jumps.\n";

TEST_F(MainLoop, TitleScreenShowsTheStoryAndTakesOneKey) {
    fake::pushKeys({'a', 'b'});
    showTitleScreen();
    EXPECT_EQ(fake::takeOutput(), titleText);
    EXPECT_EQ(fake::keysLeft(), 1);
}

TEST_F(MainLoop, StartClearsAndStacksThePoles) {
    startPlay();
    EXPECT_EQ(fake::takeOutput(), fake::clearMark);
    for (int i = 0; i < poleCount; ++i) EXPECT_EQ(poleX[i], 59.0f);
}

TEST_F(MainLoop, TickDrawsTheFrameSleepsTheRestOfFortyMillisThenPrintsTheStatus) {
    startPlay();
    fake::takeOutput();
    fake::workPerReading = 3;
    runTick();
    const std::string out = fake::takeOutput();
    ASSERT_EQ(fake::sleeps.size(), 1u);
    EXPECT_EQ(fake::sleeps[0], 37);
    ASSERT_EQ(out.rfind(fake::homeMark, 0), 0u);
    EXPECT_EQ(out.size(), std::strlen(fake::homeMark) + 20 * 61 + statusOf(out).size());
    EXPECT_EQ(statusOf(out), "Speed: 30.025000 km/h Score: 0 ");
}

TEST_F(MainLoop, SlowTickSleepsZero) {
    startPlay();
    for (int work : {39, 40, 41, 500}) {
        fake::sleeps.clear();
        fake::workPerReading = work;
        runTick();
        ASSERT_EQ(fake::sleeps.size(), 1u);
        EXPECT_EQ(fake::sleeps[0], work >= 40 ? 0 : 40 - work) << work;
    }
}

TEST_F(MainLoop, TickWaitsForRoomFirstWithoutAdvancingOrCountingThePause) {
    struct Case {
        int columns, lines;
        bool tooSmall;
    };
    const Case cases[] = {
        {60, 21, false}, {80, 25, false}, {59, 21, true}, {60, 20, true}, {40, 15, true}, {1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.lines));
        fake::reset();
        resetGameState();
        startPlay();
        fake::takeOutput();
        fake::columns = c.columns;
        fake::lines = c.lines;
        fake::grownSizes = {{59, 30}, {60, 21}};  // still too narrow, then enough
        fake::pausedMillis = 5000;
        fake::workPerReading = 3;
        runTick();
        const std::string out = fake::takeOutput();
        const std::string pause = c.tooSmall ? std::string(fake::tooSmallMark) + fake::tooSmallMark : "";
        EXPECT_EQ(out.rfind(pause + fake::homeMark, 0), 0u) << out.substr(0, 40);
        ASSERT_EQ(fake::sleeps.size(), 1u);
        EXPECT_EQ(fake::sleeps[0], 37) << "the pause is not part of the tick's time";
        EXPECT_EQ(statusOf(out), "Speed: 30.025000 km/h Score: 0 ");
    }
}

TEST_F(MainLoop, WorldStandsStillWhileTheConsoleNeverGrows) {
    startPlay();
    runTick();
    const float speedBefore = speed;
    const float poleBefore = poleX[0];
    fake::takeOutput();
    fake::columns = 40;
    fake::lines = 15;
    EXPECT_THROW(runTick(), fake::ScriptEnded);
    EXPECT_EQ(fake::takeOutput(), fake::tooSmallMark);
    EXPECT_EQ(speed, speedBefore);
    EXPECT_EQ(poleX[0], poleBefore);
}

TEST_F(MainLoop, StatusShowsNegativeScoresAsZero) {
    for (int value : {-9, -1, 0, 1, 42}) {
        score = value;
        speed = 31.5f;
        printStatusLine();
        EXPECT_EQ(fake::takeOutput(),
                  "Speed: 31.500000 km/h Score: " + std::to_string(value < 0 ? 0 : value) + " ");
    }
}

TEST_F(MainLoop, KeyboardPollHandlesCodesByTheRules) {
    struct Case {
        const char* name;
        bool grounded;
        int code;
        bool jumps;
    };
    const Case cases[] = {
        {"any key on the ground jumps", true, 'x', true},
        {"code 255 jumps too", true, 255, true},
        {"code 0 never jumps", true, 0, false},
        {"a key in the air is dropped", false, 'x', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        resetGameState();
        onGround = c.grounded;
        fake::pushKeys({c.code});
        pollKeyboard();
        EXPECT_EQ(jumpRequested, c.jumps);
        EXPECT_EQ(onGround, c.grounded && !c.jumps);
        EXPECT_EQ(fake::keysLeft(), 0) << "the code is read either way";
    }
}

TEST_F(MainLoop, KeyboardPollReadsNothingWhenNoKeyWaits) {
    pollKeyboard();  // the scripted console throws if this waited for a key
    EXPECT_FALSE(jumpRequested);
    EXPECT_TRUE(onGround);
}

TEST_F(MainLoop, OneCodePerTickAndWaitingCodesJumpOnceLanded) {
    startPlay();
    movePolesAway();
    fake::pushKeys({'a', 'b', 'c'});
    runTick();  // 'a' starts a jump
    EXPECT_EQ(shoutTimer, 14);
    EXPECT_EQ(fake::keysLeft(), 2);
    runTick();  // 'b' is read in the air and dropped
    EXPECT_EQ(fake::keysLeft(), 1);
    for (int tick = 3; tick <= 26; ++tick) runTick();
    EXPECT_EQ(fake::keysLeft(), 0);  // 'c' was dropped in the air too
    EXPECT_TRUE(onGround);

    fake::pushKeys({0, 'd'});
    runTick();  // code 0: dropped
    EXPECT_TRUE(onGround);
    runTick();  // 'd' jumps
    EXPECT_FALSE(onGround);
    EXPECT_GT(playerY, 1.0f);
}

TEST_F(MainLoop, SecondCodeOfATitleKeyStartsAJumpInTheFirstTick) {
    fake::pushKeys({27, '[', 'A'});  // an arrow key: three codes
    showTitleScreen();
    startPlay();
    runTick();
    EXPECT_EQ(playerY, 1.25f);
    EXPECT_EQ(fake::keysLeft(), 1);
}

TEST_F(MainLoop, GameOverScreenShowsTheLastStatusLinesScoreAndSpeed) {
    startPlay();
    fake::takeOutput();
    const std::string fatal = playUntilHit();
    ASSERT_TRUE(gameOver);
    // The frame that ended the run is drawn and followed by its status line.
    EXPECT_EQ(statusOf(fatal), "Speed: 31.749973 km/h Score: 0 ");

    fake::pushKeys({'k'});
    runTick();
    const std::string out = fake::takeOutput();
    const std::string screen =
        "[cls]"
        "You are dead.\n"
        "The pole stood its ground, and for a moment so did you.\n"
        "It is all over.\n"
        "\n"
        "Final score: 0\n"
        "Final speed: 31.749973 km/h\n"
        "\n\n\n"
        "Press any key to try again.\n";
    ASSERT_EQ(out.substr(0, screen.size()), screen);
    // Not cleared again: the next run's first frame starts at the top-left.
    EXPECT_EQ(out.substr(screen.size(), std::strlen(fake::homeMark)), fake::homeMark);
    EXPECT_EQ(statusOf(out), "Speed: 30.025000 km/h Score: 0 ");
    EXPECT_FALSE(gameOver);
}

TEST_F(MainLoop, GameOverScoreMatchesTheStatusLineAfterPolesPassed) {
    startPlay();
    fake::takeOutput();
    // Jump each pole as it comes near, until three have passed; then stand
    // still until the next one ends the run.
    for (int i = 0; i < 3000 && !gameOver && score < 3; ++i) {
        for (int s = 0; s < poleCount; ++s)
            if (onGround && fake::keysLeft() == 0 && poleX[s] > 9.5f && poleX[s] <= 10.5f)
                fake::pushKeys({' '});
        runTick();
        fake::takeOutput();
    }
    ASSERT_EQ(score, 3);
    const std::string status = statusOf(playUntilHit());
    ASSERT_TRUE(gameOver);
    ASSERT_EQ(status.rfind("Speed: ", 0), 0u);
    const std::string speedText = status.substr(7, status.find(" km/h") - 7);
    const std::string scoreText = status.substr(status.find("Score: ") + 7);

    fake::pushKeys({'k'});
    runTick();
    const std::string out = fake::takeOutput();
    EXPECT_NE(out.find("Final score: " + scoreText.substr(0, scoreText.size() - 1) + "\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Final speed: " + speedText + " km/h\n"), std::string::npos) << out;
}

TEST_F(MainLoop, KeyAfterAHitInTheAirIsDroppedInTheFirstTickOfTheNextRun) {
    startPlay();
    onGround = false;
    playerY = 3.0f;
    gameOver = true;
    fake::pushKeys({'k', 'x'});  // 'k' leaves the game-over screen
    runTick();
    EXPECT_EQ(fake::keysLeft(), 0);
    EXPECT_FALSE(jumpRequested);
    EXPECT_TRUE(onGround);  // set again by the first world update
    fake::pushKeys({'y'});
    runTick();
    EXPECT_EQ(playerY, 1.25f);
}

TEST_F(MainLoop, ShoutOfAnEndedRunGoesOnInTheNextOne) {
    startPlay();
    shoutTimer = 4;
    shoutChoice = 0;
    gameOver = true;
    fake::pushKeys({'k'});
    runTick();
    EXPECT_NE(fake::takeOutput().find(shoutTexts[0]), std::string::npos);
    EXPECT_EQ(shoutTimer, 3);
}

TEST_F(MainLoop, ScriptedGameFromTitleThroughTwoRuns) {
    fake::pushKeys({'s'});
    showTitleScreen();
    startPlay();
    EXPECT_EQ(fake::takeOutput(), std::string(titleText) + fake::clearMark);

    playUntilHit();
    EXPECT_EQ(fake::sleeps.size(), 70u);

    fake::pushKeys({'r'});
    fake::sleeps.clear();
    runTick();
    EXPECT_EQ(fake::takeOutput().rfind("[cls]You are dead.\n", 0), 0u);
    playUntilHit();
    // No pole was recycled in the first run, so the second meets the same
    // stack of height 0 at the same tick.
    EXPECT_EQ(fake::sleeps.size(), 70u);
    EXPECT_THROW(runTick(), fake::ScriptEnded);  // waits on the game-over screen
}

}  // namespace
