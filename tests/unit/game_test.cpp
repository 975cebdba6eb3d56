/*
 * Checks the rules of the game world by setting its global variables directly, running updateWorld
 * or another model function and comparing the results, often as exact floats. Because those
 * globals outlive a test, the fixture resets them before each one, and tests that loop over cases
 * or heights reset them again per pass. Jumps are studied with the poles moved away, and recycling
 * with the figure held far above them, so that one rule does not disturb another. Where a result
 * depends on chance, the draws are read ahead and the generator rewound before the update. Many
 * expected numbers follow from the start speed of 30, which scrolls a pole by 30 / 40 = 0.75
 * columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "console/console.h"
#include "console/testing.h"
#include "game/game.h"
#include "tests/unit/fake_console.h"
#include "tests/unit/game_state.h"

namespace {

class GameModel : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        resetGameState();
    }
};

// The draws the game will see next, without disturbing the sequence it sees.
std::vector<int> upcomingRandom(int count) {
    // Rewinds the generator both before and after reading, so the returned values match the game's
    // next draws only if the update follows with no other draw in between. Anything drawn before
    // this call will be drawn again.
    resetRandom();
    std::vector<int> values;
    for (int i = 0; i < count; ++i) values.push_back(randomNumber());
    resetRandom();
    return values;
}

TEST_F(GameModel, PlacePolesAtStartStacksEveryPoleInTheLastColumnAndNothingElse) {
    poleHeight[3] = 5;
    score = 7;
    placePolesAtStart();
    for (int i = 0; i < poleCount; ++i) EXPECT_EQ(poleX[i], 59.0f) << "slot " << i;
    EXPECT_EQ(poleHeight[3], 5);
    EXPECT_EQ(score, 7);
}

TEST_F(GameModel, JumpFromRestFollowsItsArcAndLandsOnTheTwentySixthUpdate) {
    movePolesAway();
    jumpRequested = true;
    onGround = false;

    std::vector<float> heights;
    for (int tick = 1; tick <= 26; ++tick) {
        updateWorld();
        heights.push_back(playerY);
        if (tick < 26) {
            EXPECT_FALSE(onGround) << "update " << tick;
            // The lowest heights in the air are 1.25, at updates 1 and 25, so no height before the
            // landing may round to the ground.
            EXPECT_NE(std::round(playerY), 0.0f) << "update " << tick;
        }
    }
    EXPECT_EQ(heights[0], 1.25f);
    // The velocity starts at 1.25 and loses 0.1 per update: 1.25 + 1.15 + 1.05 + 0.95 + 0.85 +
    // 0.75 = 6.0. The test with poles of height 5 and 6 relies on this exact value.
    EXPECT_EQ(heights[5], 6.0f);  // exactly, as a stored float
    EXPECT_NEAR(heights[12], 8.45f, 1e-4);
    for (float h : heights) EXPECT_LE(h, heights[12]);
    // On paper the 26 steps cancel out: 26 * 1.25 - 0.1 * 325 = 0. What is left is float rounding,
    // and landing keeps it instead of setting the height to 0.
    EXPECT_NEAR(heights[25], -0.000004f, 1e-6);
    EXPECT_TRUE(onGround);
    EXPECT_EQ(playerVelocity, 0.0f);
    EXPECT_FALSE(jumpRequested);

    // Standing again: the remainder stays and nothing moves it.
    const float rest = playerY;
    updateWorld();
    EXPECT_EQ(playerY, rest);
    EXPECT_TRUE(onGround);
}

TEST_F(GameModel, JumpStartSetsTheShoutAndDrawsItsChoice) {
    movePolesAway();
    jumpRequested = true;
    const int draw = upcomingRandom(1)[0];
    updateWorld();
    // This is the value right after the world update. A whole runTick leaves 14, as the main loop
    // tests show.
    EXPECT_EQ(shoutTimer, 15);
    EXPECT_EQ(shoutChoice, draw % 2);
    EXPECT_EQ(playerY, 1.25f);
    EXPECT_FLOAT_EQ(playerVelocity, 1.15f);
}

TEST_F(GameModel, SpeedGrowsByASingleStepEachTick) {
    movePolesAway();
    for (int tick = 0; tick < 400; ++tick) updateWorld();
    // 400 steps of 0.025 add 10; the extra 0.000458 is rounding gathered in the stored float, so a
    // change in the precision of the sum can break this line.
    EXPECT_EQ(speed, 40.000458f);
    // Just over a column per tick from now on.
    poleX[0] = 10.0f;
    updateWorld();
    EXPECT_LT(poleX[0], 9.0f);
}

TEST_F(GameModel, PolesScrollBySpeedOverFortyWhetherVisibleOrNot) {
    placePolesAtStart();
    poleX[4] = 300.0f;
    updateWorld();
    EXPECT_EQ(poleX[0], 58.25f);
    EXPECT_EQ(poleX[4], 299.25f);
    // The poles above moved by exactly 0.75, so the scroll used the speed from before this
    // increase.
    EXPECT_EQ(speed, 30.025f);
}

// Positions are given before the scroll, which takes 0.75 off each: 0.75 ends at exactly 0 and
// stays, while 0.74 ends below 0 and is recycled.
struct RecycleCase {
    const char* name;
    std::vector<float> before;  // poleX of the ten slots before the update
    int recycledSlot;           // -1: none
};

TEST_F(GameModel, RecyclesOnlyTheSmallestPoleBelowZeroLowestSlotOnTies) {
    const std::vector<RecycleCase> cases = {
        {"nothing below zero after the scroll", {0.75f, 10, 20, 30, 40, 50, 59, 59, 59, 59}, -1},
        {"just below zero after the scroll", {0.74f, 10, 20, 30, 40, 50, 59, 59, 59, 59}, 0},
        {"smallest wins over an earlier one also below zero",
         {0.5f, 10, 20, 0.2f, 40, 50, 59, 59, 59, 59}, 3},
        {"equal positions go to the lower slot", {10, 20, 0.3f, 30, 0.3f, 40, 50, 59, 59, 59}, 2},
        {"all equal go to slot 0", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 0},
    };
    for (const RecycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetGameState();
        for (int i = 0; i < poleCount; ++i) poleX[i] = c.before[size_t(i)];
        playerY = 100.0f;  // out of reach of every pole
        updateWorld();
        // A recycled pole lands at column 60 or beyond and all slots start below 60, so crossing
        // that line identifies the one that moved.
        int moved = -1;
        for (int i = 0; i < poleCount; ++i)
            if (poleX[i] >= 60.0f && c.before[size_t(i)] < 60.0f) moved = i;
        EXPECT_EQ(moved, c.recycledSlot);
        EXPECT_EQ(score, c.recycledSlot < 0 ? -9 : -8);
        for (int i = 0; i < poleCount; ++i) {
            if (i != c.recycledSlot) {
                EXPECT_LT(poleX[i], 60.0f) << "slot " << i;
            }
        }
    }
}

TEST_F(GameModel, RecycledPoleGoesAtLeastTheGapBeyondTheFarthestWholeColumn) {
    // speed 30: gap trunc(30 * 0.8) = 24. Farthest 70.9 scrolls to 70.15,
    // whole column 70, so the pole goes to 70 + 24 + draw % 24.
    placePolesAtStart();
    poleX[0] = 0.5f;
    poleX[9] = 70.9f;
    // No jump is requested here, so the first draw sets the position and the second the height. A
    // jump would take a draw ahead of both.
    const std::vector<int> draws = upcomingRandom(2);
    updateWorld();
    EXPECT_EQ(poleX[0], float(70 + 24 + draws[0] % 24));
    EXPECT_EQ(poleHeight[0], draws[1] % 4 + 3);
    EXPECT_GE(poleHeight[0], 3);
    EXPECT_LE(poleHeight[0], 6);
}

TEST_F(GameModel, GapComesFromTheSpeedBeforeItsIncreaseInDoublePrecision) {
    // 31.25 * 0.8 is 25 exactly; the tick's increase must not count yet.
    speed = 31.25f;
    placePolesAtStart();
    poleX[0] = 0.5f;
    poleX[1] = 100.0f;
    const std::vector<int> draws = upcomingRandom(1);
    updateWorld();
    // 100 - 0.78125 is 99.21875, cut to 99, so the pole lands between 124 and 148.
    const int far = int(100.0 - 31.25 / 40.0);
    EXPECT_EQ(poleX[0], float(far + 25 + draws[0] % 25));
}

TEST_F(GameModel, RandomDrawsComeInOrderShoutThenPositionThenHeight) {
    placePolesAtStart();
    poleX[0] = 0.5f;
    poleX[1] = 100.0f;
    jumpRequested = true;
    const std::vector<int> draws = upcomingRandom(3);
    updateWorld();
    EXPECT_EQ(shoutChoice, draws[0] % 2);
    EXPECT_EQ(poleX[0], float(99 + 24 + draws[1] % 24));
    EXPECT_EQ(poleHeight[0], draws[2] % 4 + 3);
}

TEST_F(GameModel, TheStartStackIsRecycledOnePerTickAndCountsAsOnePole) {
    placePolesAtStart();
    // Keeps the figure hovering far above every pole.
    auto tick = [] {
        playerY = 100.0f;
        playerVelocity = 0.0f;
        updateWorld();
    };
    // The limit of 200 makes a stack that never recycles fail the checks below instead of hanging
    // the test.
    for (int i = 0; i < 200 && score == -9; ++i) tick();

    // The first recycle: all others are just below 0, so the whole column of
    // the farthest is 0 and the pole is raised to 60.
    EXPECT_EQ(score, -8);
    // Column 0 plus a gap of about 25 and a draw below that gap stays under 60, so the minimum
    // applies. Slot 0 goes first because the stack is tied.
    EXPECT_EQ(poleX[0], 60.0f);
    for (int i = 1; i < poleCount; ++i) EXPECT_LT(poleX[i], 0.0f);

    // Next tick the farthest stands just below 60, whole column 59.
    const float speedBefore = speed;
    tick();
    // Must use the speed saved before the tick. At about 31.9 the gap is 25, which puts the pole
    // from 84 to 108.
    const int gap = int(double(speedBefore) * 0.8);
    EXPECT_GE(poleX[1], float(59 + gap));
    EXPECT_LT(poleX[1], float(59 + 2 * gap));
    EXPECT_EQ(score, -7);

    for (int i = 2; i < poleCount; ++i) tick();
    // Ten recycles lift the score from -9 to 1, which is how the whole stack counts as a single
    // pole.
    EXPECT_EQ(score, 1);
    for (int i = 0; i < poleCount; ++i) EXPECT_GE(poleX[i], 0.0f) << "slot " << i;
}

struct HitCase {
    const char* name;
    float pole;
    int height;
    float player;
    bool hit;
};

// The window runs from 1.0 to 5.0 and a hit needs an elevation no greater than the pole's height.
// Neither value is rounded first: 4.3 would round to 4 and wrongly hit a pole of height 4.
TEST_F(GameModel, HitTestUsesTheExactPositionsInclusive) {
    const HitCase cases[] = {
        {"left edge of the window", 1.0f, 3, 0.0f, true},
        {"right edge of the window", 5.0f, 3, 0.0f, true},
        {"just left of the window, drawn in column 0", 0.5f, 3, 0.0f, false},
        {"just right of the window, drawn in column 5", 5.5f, 3, 0.0f, false},
        {"elevation equal to the height", 3.0f, 4, 4.0f, true},
        {"elevation above the height by 0.3", 3.0f, 4, 4.3f, false},
        {"height 0 stack against the rest remainder", 3.0f, 0, -0.000004f, true},
        {"height 0 stack against a figure just off the ground", 3.0f, 0, 0.1f, false},
    };
    for (const HitCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetGameState();
        movePolesAway();
        poleX[7] = c.pole;
        poleHeight[7] = c.height;
        playerY = c.player;
        EXPECT_EQ(isPlayerHit(), c.hit);
    }
}

TEST_F(GameModel, HitTestRunsAfterTheScrollAndEndsTheRun) {
    movePolesAway();
    // 5.75 lies outside the window and 5.0 on its inclusive edge, so a hit test run before the
    // scroll would miss.
    poleX[2] = 5.75f;  // scrolls to 5.0 in this update
    poleHeight[2] = 3;
    updateWorld();
    EXPECT_TRUE(gameOver);
}

TEST_F(GameModel, PoleOfHeightSixInTheWindowHitsAtTheSixthUpdateOfAJump) {
    for (int height : {5, 6}) {
        SCOPED_TRACE(height);
        resetGameState();
        movePolesAway();
        jumpRequested = true;
        for (int tick = 1; tick <= 5; ++tick) updateWorld();
        // Placed after five updates so that the pole meets the figure in the sixth, at elevation
        // 6.0: height 6 touches it, height 5 does not.
        poleHeight[5] = height;
        poleX[5] = 5.5f;  // inside the window once this update scrolls it
        updateWorld();
        EXPECT_EQ(playerY, 6.0f);
        EXPECT_EQ(gameOver, height == 6);
    }
}

TEST_F(GameModel, RestartResetsTheRunButKeepsHeightsFlagsAndShout) {
    placePolesAtStart();
    // Every variable gets a value unlike its start value, so that the checks can tell what was
    // reset from what was kept.
    for (int i = 0; i < poleCount; ++i) {
        poleX[i] = float(i);
        poleHeight[i] = 3 + i % 4;
    }
    playerY = 4.5f;
    playerVelocity = -0.3f;
    speed = 52.5f;
    score = 17;
    gameOver = true;
    onGround = false;
    jumpRequested = true;
    shoutTimer = 6;
    shoutChoice = 1;

    restartGame();

    for (int i = 0; i < poleCount; ++i) {
        EXPECT_EQ(poleX[i], 59.0f);
        EXPECT_EQ(poleHeight[i], 3 + i % 4);
    }
    EXPECT_EQ(playerY, 0.0f);
    EXPECT_EQ(playerVelocity, 0.0f);
    EXPECT_EQ(speed, 30.0f);
    EXPECT_EQ(score, -9);
    EXPECT_FALSE(gameOver);
    // The figure is back at height 0 but not yet marked as standing; the next world update does
    // that.
    EXPECT_FALSE(onGround);
    EXPECT_TRUE(jumpRequested);
    EXPECT_EQ(shoutTimer, 6);
    EXPECT_EQ(shoutChoice, 1);
}

TEST_F(GameModel, FigureThatNeverJumpsIsHitByTheFirstStack) {
    // The heights are still 0 from the reset, and a figure standing at 0 is hit by them because
    // the comparison includes equality.
    placePolesAtStart();
    int ticks = 0;
    while (!gameOver && ticks < 1000) {
        updateWorld();
        ++ticks;
    }
    ASSERT_TRUE(gameOver);
    // The stack has 54 columns to go to reach 5.0; tick k moves it by
    // (30 + 0.025 k) / 40, and the sum first reaches 54 at the 70th tick.
    EXPECT_EQ(ticks, 70);
    // A tick moves the stack by less than one column here, so the first position at or below 5.0
    // must still be above 4.0.
    EXPECT_LE(poleX[0], 5.0f);
    EXPECT_GT(poleX[0], 4.0f);
}

}  // namespace
