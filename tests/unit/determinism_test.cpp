// Long games played through the main loop's own ticks over the scripted
// console, for a few ways of pressing keys, each compared bit for bit with
// the game this build was written against: a digest of the whole state and
// the frame after every tick, over 20,000 ticks, a new run after every game
// over.
//
// The rules are single-precision float arithmetic and the random sequence
// is the game's own, so the same keys at the same ticks must give the same
// game on every compiler, standard library and processor. These digests are
// checked on every toolchain CI builds with (GCC and Clang, libstdc++ and
// libc++, x86-64, 32-bit x86, ARM64, MinGW under wine). A change that moves
// them changes what the rules compute: its commit must say why, and give the
// new values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "app/mainloop.h"
#include "display/display.h"
#include "game/game.h"
#include "tests/unit/fake_console.h"
#include "tests/unit/game_state.h"

namespace {

constexpr int ticksPerGame = 20000;

// A 64-bit digest of 32-bit words: each word is mixed in by value, so the
// digest does not depend on the byte order of the machine.
class Digest {
public:
    void add(std::uint32_t word) {
        value_ ^= word;
        value_ *= 0x100000001b3ull;  // the FNV-1a prime
        value_ ^= value_ >> 29;
    }
    void add(int number) { add(static_cast<std::uint32_t>(number)); }
    void add(bool flag) { add(flag ? 1u : 0u); }
    void add(float real) {
        std::uint32_t bits;
        static_assert(sizeof bits == sizeof real, "float is 32 bits");
        std::memcpy(&bits, &real, sizeof bits);
        add(bits);
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xcbf29ce484222325ull;
};

// Every state variable, exactly, and every cell of the frame drawn from it.
void addTick(Digest& digest) {
    digest.add(score);
    digest.add(speed);
    digest.add(onGround);
    digest.add(jumpRequested);
    digest.add(gameOver);
    digest.add(playerY);
    digest.add(playerVelocity);
    for (float x : poleX) digest.add(x);
    for (int height : poleHeight) digest.add(height);
    digest.add(shoutTimer);
    digest.add(shoutChoice);
    for (int cell = 0; cell < fieldWidth * fieldHeight; cell += 4) {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word = word << 8 | static_cast<unsigned char>(frameCells[cell + i]);
        digest.add(word);
    }
}

// Whether a key is pressed just before the given tick of play, counted from
// 0 over the whole game. Scripts may look at the state, as a player looks
// at the screen.
using KeyScript = bool (*)(int tick);

bool neverJumps(int) { return false; }

// A key every 20 ticks, whatever happens: some fall while the figure is in
// the air and are dropped.
bool everyTwentyTicks(int tick) { return tick % 20 == 0; }

// The first pole at or beyond the right edge of the hit window, or -1.
int nextPole() {
    int next = -1;
    for (int i = 0; i < poleCount; ++i)
        if (poleX[i] > hitWindowRight && (next < 0 || poleX[i] < poleX[next])) next = i;
    return next;
}

// Jumps when the next pole is about 13 ticks away, so that the figure is at
// the top of its arc, above the highest pole, while the pole passes: it
// judges by time, so it keeps going as the game speeds up.
bool jumpsOnTime(int) {
    const int next = nextPole();
    const float step = speed / scrollDivisor;
    return next >= 0 && poleX[next] <= 3.0f + 13.0f * step;
}

// Jumps when the next pole is 16 columns away: right while the game is
// slow, too late once it has sped up, so every run ends somewhere past
// speed 70.
bool jumpsAtSixteenColumns(int) {
    const int next = nextPole();
    return next >= 0 && poleX[next] <= 16.0f;
}

struct Outcome {
    std::uint64_t digest = 0;
    int runsEnded = 0;
    int longestRun = 0;   // in ticks
    int bestScore = 0;
    float topSpeed = 0.0f;
};

// Plays from the title screen for ticksPerGame ticks; on the game-over
// screen a key comes once its hold is over, and the next run starts.
Outcome play(KeyScript pressesKey) {
    fake::reset();
    resetGameState();
    fake::pushKeys({'s'});
    showTitleScreen();
    startPlay();

    Outcome outcome;
    Digest digest;
    int runStart = 0;
    for (int tick = 0; tick < ticksPerGame; ++tick) {
        if (gameOver) {
            ++outcome.runsEnded;
            if (tick - runStart > outcome.longestRun) outcome.longestRun = tick - runStart;
            runStart = tick;
            fake::pushKeysAt(fake::clockNow + 2 * gameOverHoldMillis, {'r'});
        } else if (pressesKey(tick)) {
            fake::pushKeys({' '});
        }
        runTick();
        fake::takeOutput();
        addTick(digest);
        if (score > outcome.bestScore) outcome.bestScore = score;
        if (speed > outcome.topSpeed) outcome.topSpeed = speed;
    }
    if (ticksPerGame - runStart > outcome.longestRun) outcome.longestRun = ticksPerGame - runStart;
    outcome.digest = digest.value();
    return outcome;
}

struct Game {
    const char* name;
    KeyScript pressesKey;
    Outcome expected;
};

// Digest, runs ended, longest run, best score, top speed.
const Game games[] = {
    {"never jumps", neverJumps, {0x1e3299eaeb67d170ull, 285, 70, 0, 31.7499733f}},
    {"a key every 20 ticks", everyTwentyTicks, {0x7e3debb297fd7c90ull, 120, 643, 13, 46.0758286f}},
    {"jumps on time", jumpsOnTime, {0x7033cc4cb507888full, 0, 20000, 452, 529.929565f}},
    {"jumps at 16 columns", jumpsAtSixteenColumns, {0xa8e5290684dab9caull, 12, 1961, 48, 79.0278397f}},
};

TEST(Determinism, LongScriptedGamesGiveTheGoldenStatesBitForBit) {
    for (const Game& game : games) {
        SCOPED_TRACE(game.name);
        const Outcome got = play(game.pressesKey);
        EXPECT_EQ(got.runsEnded, game.expected.runsEnded);
        EXPECT_EQ(got.longestRun, game.expected.longestRun);
        EXPECT_EQ(got.bestScore, game.expected.bestScore);
        EXPECT_EQ(got.topSpeed, game.expected.topSpeed);
        EXPECT_EQ(got.digest, game.expected.digest) << std::hex << "0x" << got.digest;
    }
}

// What the scripts are for, whatever the digests: the one that never jumps
// dies at the first stack every time, the one on time lives on into high
// speeds, the one at 16 columns lives a while and dies, over and over.
TEST(Determinism, ScriptsPlayTheGamesTheyAreMeantFor) {
    const Outcome still = play(neverJumps);
    EXPECT_GT(still.runsEnded, 200);
    EXPECT_LT(still.longestRun, 100);
    EXPECT_LE(still.bestScore, 0);

    const Outcome onTime = play(jumpsOnTime);
    EXPECT_GE(onTime.longestRun, 5000);
    EXPECT_GT(onTime.topSpeed, 150.0f);

    const Outcome late = play(jumpsAtSixteenColumns);
    EXPECT_GE(late.runsEnded, 5);
    EXPECT_GE(late.longestRun, 1000);
    EXPECT_LT(late.topSpeed, 150.0f);
}

}  // namespace
