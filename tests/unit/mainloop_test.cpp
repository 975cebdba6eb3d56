#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

    // A key pressed a second after now: once the game-over screen, shown
    // from now, has stopped dropping keys.
    static void pressAfterTheHold(std::initializer_list<int> codes) {
        fake::pushKeysAt(fake::clockNow + 1000, codes);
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
    "You stand at the left edge of the world: the way is up.\n"
    "Every pole that passes brings the next one a little faster.\n"
    "Jump them all, and do not touch a single one.\n"
    "\n"
    "Press any key to start.\n"
    "\n"
    "polejump by the polejump team. Any key jumps; Ctrl-C quits.\n";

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
        // Once the console has grown the world waits for the player; this
        // key only resumes.
        if (c.tooSmall) fake::pushKeys({'r'});
        runTick();
        const std::string out = fake::takeOutput();
        const std::string pause = c.tooSmall ? std::string(fake::tooSmallMark) + fake::tooSmallMark : "";
        // Then the frame again with the notice, from a clear screen, or
        // straight on with the tick's frame.
        const std::string next = c.tooSmall ? fake::clearMark : fake::homeMark;
        EXPECT_EQ(out.rfind(pause + next, 0), 0u) << out.substr(0, 40);
        EXPECT_EQ(out.find("Press any key to go on.") != std::string::npos, c.tooSmall);
        EXPECT_EQ(fake::keysLeft(), 0);
        EXPECT_TRUE(onGround) << "the key that resumes does not jump";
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

    pressAfterTheHold({'k'});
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

    pressAfterTheHold({'k'});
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
    pressAfterTheHold({'k', 'x'});  // 'k' leaves the game-over screen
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
    pressAfterTheHold({'k'});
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

    pressAfterTheHold({'r'});
    fake::sleeps.clear();
    runTick();
    EXPECT_EQ(fake::takeOutput().rfind("[cls]You are dead.\n", 0), 0u);
    playUntilHit();
    // No pole was recycled in the first run, so the second meets the same
    // stack of height 0 at the same tick; one sleep more: the hold.
    EXPECT_EQ(fake::sleeps.front(), gameOverHoldMillis);
    EXPECT_EQ(fake::sleeps.size(), 71u);
    EXPECT_THROW(runTick(), fake::ScriptEnded);  // waits on the game-over screen
}

// Every line the title and the game-over screens print, with the markers of
// the scripted console taken out.
std::vector<std::string> screenLines(std::string text) {
    for (const char* mark : {fake::clearMark, fake::homeMark, fake::tooSmallMark})
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, std::strlen(mark));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

TEST_F(MainLoop, EveryLineOfTheTitleAndGameOverScreensFitsTheFrameWidth) {
    fake::pushKeys({'s'});
    showTitleScreen();
    const std::vector<std::string> title = screenLines(fake::takeOutput());
    ASSERT_EQ(title.size(), 8u);
    for (const std::string& line : title) EXPECT_LE(line.size(), size_t(fieldWidth)) << line;
    // The credit line tells a newcomer how to play and how to leave, in the
    // console's own words.
    EXPECT_EQ(title[7], "polejump by the polejump team. Any key jumps; Ctrl-C quits.");
    // A page has no Ctrl-C to quit with; the longest hint a console may
    // give still fits.
    for (const char* hint : {"A key or a tap jumps.", "12345678901234567890123456789"}) {
        fake::controls = hint;
        fake::pushKeys({'s'});
        showTitleScreen();
        const std::vector<std::string> again = screenLines(fake::takeOutput());
        ASSERT_EQ(again.size(), 8u);
        EXPECT_EQ(again[7], std::string("polejump by the polejump team. ") + hint);
        EXPECT_LE(again[7].size(), size_t(fieldWidth));
    }

    // The widest numbers a long run can reach, and then some.
    score = 2147483647;
    speed = 99999.0f;
    pressAfterTheHold({'k'});
    showGameOverScreen();
    const std::vector<std::string> over = screenLines(fake::takeOutput());
    ASSERT_EQ(over.size(), 10u);
    EXPECT_EQ(over[4], "Final score: 2147483647");
    for (const std::string& line : over) EXPECT_LE(line.size(), size_t(fieldWidth)) << line;
}

TEST_F(MainLoop, TitleAndGameOverScreensWaitForRoomBeforeTheyDraw) {
    for (bool title : {true, false}) {
        SCOPED_TRACE(title ? "title" : "game over");
        fake::reset();
        fake::columns = 40;
        fake::lines = 15;
        fake::grownSizes = {{60, 20}, {60, 21}};
        fake::pushKeysAt(1000, {'k'});
        title ? showTitleScreen() : showGameOverScreen();
        const std::string out = fake::takeOutput();
        const std::string first = title ? "The poles are coming" : "You are dead.";
        EXPECT_EQ(out.rfind(std::string(fake::tooSmallMark) + fake::tooSmallMark + fake::clearMark + first, 0), 0u)
            << out.substr(0, 60);
    }
}

// Times in milliseconds from the moment the game-over screen appears.
TEST_F(MainLoop, GameOverScreenDropsKeysForHalfASecondThenTakesTheNext) {
    struct Case {
        const char* name;
        std::vector<std::pair<long long, int>> keys;  // (when pressed, code)
        long long runStartsAt;  // -1: still waiting once the keys are used up
    };
    const Case cases[] = {
        {"a key waiting when the screen appears is dropped", {{-20, 'a'}, {-1, 'b'}}, -1},
        {"keys in the first half second are dropped", {{0, 'a'}, {250, 'b'}, {499, 'c'}}, -1},
        {"a key just after the half second starts the run", {{501, 's'}}, 501},
        {"the first key after the hold starts the run", {{-5, 'a'}, {300, 'b'}, {900, 's'}}, 900},
        {"a key waiting since before it is dropped even when the next comes late",
         {{-5, 'a'}, {5000, 's'}}, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        resetGameState();
        startPlay();
        gameOver = true;
        fake::clockNow = 1000;
        for (const auto& [when, code] : c.keys) fake::pushKeysAt(1000 + when, {code});
        fake::takeOutput();
        if (c.runStartsAt < 0) {
            EXPECT_THROW(runTick(), fake::ScriptEnded);
            EXPECT_TRUE(gameOver) << "no key may leave the screen";
            EXPECT_EQ(fake::takeOutput().find(fake::homeMark), std::string::npos);
        } else {
            runTick();
            EXPECT_FALSE(gameOver);
            EXPECT_EQ(fake::keysLeft(), 0);
            // The run's first tick begins at the key and sleeps its 40 ms.
            EXPECT_EQ(fake::clockNow, 1000 + c.runStartsAt + tickMillis);
            EXPECT_TRUE(onGround) << "no dropped key jumps in the new run";
        }
        // The hold is one sleep, not a spin over the keyboard.
        ASSERT_FALSE(fake::sleeps.empty());
        EXPECT_EQ(fake::sleeps[0], gameOverHoldMillis);
    }
}

TEST_F(MainLoop, EndlessInputCannotHoldTheGameOverScreenForEver) {
    startPlay();
    gameOver = true;
    // Far more codes than any terminal queues, all there after the hold.
    for (int i = 0; i < maxDroppedCodes + 10; ++i) fake::pushKeysAt(100, {'y'});
    runTick();
    EXPECT_FALSE(gameOver);
    EXPECT_EQ(fake::keysLeft(), 10 - 1 - 1) << "dropped, one to start the run, one polled";
}

// Runs a few ticks of play with a jump under way, so that the frame shows
// the figure in the air and the shout. The output of the last tick.
std::string playIntoAJump() {
    startPlay();
    movePolesAway();
    fake::pushKeys({' '});
    for (int tick = 0; tick < 4; ++tick) {
        fake::takeOutput();
        runTick();
    }
    return fake::takeOutput();
}

TEST_F(MainLoop, AfterAnAbsenceTheWorldWaitsForAKeyWhichOnlyResumes) {
    struct Case {
        const char* name;
        bool stopped;  // or else the console was too small for a while
    };
    for (const Case c : {Case{"stopped and continued", true}, Case{"too small, then grown", false}}) {
        SCOPED_TRACE(c.name);
        fake::reset();
        resetGameState();
        const std::string lastTick = playIntoAJump();
        const std::string lastFrame = lastTick.substr(std::strlen(fake::homeMark), 20 * 61);
        ASSERT_NE(lastFrame.find(shoutTexts[shoutChoice]), std::string::npos);
        const float speedBefore = speed, yBefore = playerY, poleBefore = poleX[0];
        const int shoutBefore = shoutTimer;
        if (c.stopped) {
            fake::resumed = true;
        } else {
            fake::columns = 40;
            fake::grownSizes = {{80, 25}};
        }
        // Nobody at the keyboard yet: the world holds still.
        EXPECT_THROW(runTick(), fake::ScriptEnded);
        EXPECT_EQ(speed, speedBefore);
        EXPECT_EQ(playerY, yBefore);
        EXPECT_EQ(poleX[0], poleBefore);
        EXPECT_EQ(shoutTimer, shoutBefore) << "the frame is shown again, not drawn anew";
        const std::string waiting = fake::takeOutput();
        const std::string notice = std::string(fake::clearMark) + lastFrame + "Press any key to go on.";
        EXPECT_EQ(waiting, (c.stopped ? "" : fake::tooSmallMark) + notice);
        EXPECT_EQ(fake::sleeps.size(), 4u) << "waiting is not sleeping ticks away";

        // The next attempt: the same absence, and a key three seconds later.
        if (c.stopped) {
            fake::resumed = true;
        } else {
            fake::columns = 40;
            fake::grownSizes = {{80, 25}};
        }
        fake::pushKeysAt(fake::clockNow + 3000, {'r'});
        fake::sleeps.clear();
        runTick();
        const std::string out = fake::takeOutput();
        ASSERT_EQ(out.rfind((c.stopped ? "" : fake::tooSmallMark) + notice + fake::homeMark, 0), 0u);
        EXPECT_EQ(speed, float(double(speedBefore) + 0.025)) << "one tick of the world, no more";
        EXPECT_EQ(fake::sleeps, std::vector<int>{tickMillis}) << "the wait is not part of the tick";
        // The status line covers the notice completely.
        EXPECT_GE(statusOf(out).size(), std::strlen("Press any key to go on."));
        EXPECT_EQ(fake::keysLeft(), 0);
        EXPECT_FALSE(jumpRequested);
        // The next tick plays on with no notice: the absence is over.
        runTick();
        EXPECT_EQ(fake::takeOutput().rfind(fake::homeMark, 0), 0u);
    }
}

TEST_F(MainLoop, KeyThatResumesOnTheGroundDoesNotJump) {
    // One key, whatever codes it sends: a letter, an arrow on a terminal
    // (ESC [ A) and on a Windows console (224, then its scan code).
    const std::vector<std::vector<int>> resumingKeys = {{'r'}, {27, '[', 'A'}, {224, 72}};
    for (const auto& codes : resumingKeys) {
        SCOPED_TRACE(::testing::PrintToString(codes));
        fake::reset();
        resetGameState();
        startPlay();
        runTick();
        fake::takeOutput();
        ASSERT_TRUE(onGround);
        fake::resumed = true;
        for (int code : codes) fake::pushKeys({code});
        runTick();
        EXPECT_EQ(fake::keysLeft(), 0);
        runTick();
        EXPECT_TRUE(onGround) << "a code of the key that resumed jumped";
        EXPECT_LT(playerY, 0.5f);
        fake::pushKeys({'j'});  // a key after it jumps as ever
        runTick();
        EXPECT_FALSE(onGround);
    }
}

TEST_F(MainLoop, AnAbsenceBeforeARunStartsIsForgotten) {
    // Stopped on the title screen: the first tick plays at once.
    fake::pushKeys({'s'});
    showTitleScreen();
    fake::resumed = true;
    startPlay();
    fake::takeOutput();
    runTick();
    EXPECT_EQ(fake::takeOutput().find("Press any key to go on."), std::string::npos);

    // Stopped on the game-over screen: the next run plays at once.
    gameOver = true;
    fake::resumed = true;
    pressAfterTheHold({'k'});
    runTick();
    EXPECT_FALSE(gameOver);
    EXPECT_EQ(fake::takeOutput().find("Press any key to go on."), std::string::npos);
    runTick();
    EXPECT_EQ(fake::takeOutput().find("Press any key to go on."), std::string::npos);
}

}  // namespace
