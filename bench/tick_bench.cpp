// One tick's work without a terminal: the world update, the frame composed
// and formatted into the output buffer, and the status line, each alone and
// all together as the main loop runs them.
#include <benchmark/benchmark.h>

#include "app/mainloop.h"
#include "bench/bench_console.h"
#include "console/console.h"
#include "console/testing.h"
#include "display/display.h"
#include "game/game.h"

namespace {

// A run in progress: poles at the start, the figure on the ground.
void startRun() {
    openConsole();
    resetRandom();
    restartGame();
    onGround = true;
    jumpRequested = false;
    shoutTimer = 0;
    benchConsole::bytesFlushed = 0;
    benchConsole::flushes = 0;
}

void perTickCounters(benchmark::State& state) {
    const double ticks = double(state.iterations());
    state.counters["bytes/tick"] = double(benchConsole::bytesFlushed) / ticks;
    state.counters["flushes/tick"] = double(benchConsole::flushes) / ticks;
}

// The world update with the figure jumping whenever it lands, as a player
// would; a hit starts the next run at once.
void BM_UpdateWorld(benchmark::State& state) {
    startRun();
    for (auto _ : state) {
        if (onGround) {
            jumpRequested = true;
            onGround = false;
        }
        updateWorld();
        if (gameOver) restartGame();
    }
}
BENCHMARK(BM_UpdateWorld);

// Composing the frame from the game state and formatting it into the
// output buffer, which the sleep then hands over.
void BM_DrawFrame(benchmark::State& state) {
    startRun();
    for (int i = 0; i < 20; ++i) updateWorld();  // poles into the playfield
    for (auto _ : state) {
        shoutTimer = 1;  // the shout too, the costliest frame
        drawFrame();
        sleepMillis(0);
    }
    perTickCounters(state);
}
BENCHMARK(BM_DrawFrame);

void BM_StatusLine(benchmark::State& state) {
    startRun();
    for (auto _ : state) {
        cursorToTopLeft();  // the status line over the last one, as in play
        printStatusLine();
        sleepMillis(0);
    }
    perTickCounters(state);
}
BENCHMARK(BM_StatusLine);

// Whole ticks as the main loop runs them, less the waiting: keyboard poll,
// world update, frame, status line, and now and then the game-over screen
// and a new run when the figure is hit.
void BM_Tick(benchmark::State& state) {
    startRun();
    benchConsole::keyAlwaysWaiting = true;
    for (auto _ : state) runTick();
    benchConsole::keyAlwaysWaiting = false;
    perTickCounters(state);
}
BENCHMARK(BM_Tick);

}  // namespace

BENCHMARK_MAIN();
