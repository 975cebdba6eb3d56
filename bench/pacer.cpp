// The console alone at the game's pace: every 40 ms a blank playfield and a
// status line go out through the real console, with no game behind them.
// bench/run plays it in the same pseudo-terminal as the game, so the two
// tick periods side by side tell the machine's jitter from the game's.
#include "console/console.h"

namespace {

constexpr int width = 60;
constexpr int height = 20;

}  // namespace

int main() {
    char line[width + 1];
    for (char& c : line) c = ' ';
    line[width] = '\n';
    char ground[width + 1];
    for (char& c : ground) c = '#';
    ground[width] = '\n';

    openConsole();
    clearConsole();
    double speed = 30.0;
    for (;;) {
        cursorToTopLeft();
        for (int row = 0; row < height - 1; ++row) writeText(line, width + 1);
        writeText(ground, width + 1);
        sleepMillis(40);
        speed += 0.025;
        printText("Speed: %f km/h Score: %d ", speed, 0);
    }
}
