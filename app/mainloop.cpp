#include "app/mainloop.h"

#include "console/console.h"
#include "display/display.h"
#include "game/game.h"

void showTitleScreen() {
    clearConsole();
    printText("The poles are coming, and they will not slow down.\n");
    printText("You stand at the left edge of the world with nowhere to go but up.\n");
    printText("Every pole that passes brings the next one a little faster.\n");
    printText("Jump them all, and do not touch a single one.\n\n");
    printText("Press any key to start.\n\n");
    printText("polejump - written by the polejump team; any key jumps.\n");
    readKey();
}

void startPlay() {
    clearConsole();
    placePolesAtStart();
}

void pollKeyboard() {
    if (!keyWaiting()) return;
    const int code = readKey();
    if (code != 0 && onGround) {
        jumpRequested = true;
        onGround = false;
    }
}

int shownScore() { return score < 0 ? 0 : score; }

void printStatusLine() {
    printText("Speed: %f km/h Score: %d ", double(speed), shownScore());
}

void showGameOverScreen() {
    clearConsole();
    printText("You are dead.\n");
    printText("The pole stood its ground, and for a moment so did you.\n");
    printText("It is all over.\n\n");
    printText("Final score: %d\n", shownScore());
    printText("Final speed: %f km/h\n\n\n\n", double(speed));
    printText("Press any key to try again.\n");
    readKey();
}

void runTick() {
    // A console too small for the frame holds the world still until it has
    // grown; the clock is noted after, so the wait is not counted.
    waitForRoom(fieldWidth, fieldHeight + 1);
    if (gameOver) {
        showGameOverScreen();
        restartGame();
    }
    const long long start = clockMillis();
    pollKeyboard();
    updateWorld();
    drawFrame();
    const long long elapsed = clockMillis() - start;
    sleepMillis(elapsed >= tickMillis ? 0 : static_cast<int>(tickMillis - elapsed));
    printStatusLine();
}
