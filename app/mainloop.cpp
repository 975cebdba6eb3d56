#include "app/mainloop.h"

#include "console/console.h"
#include "display/display.h"
#include "game/game.h"

void showTitleScreen() {
    waitForRoom(fieldWidth, fieldHeight + 1);
    clearConsole();
    printText("The poles are coming, and they will not slow down.\n");
    printText("You stand at the left edge of the world: the way is up.\n");
    printText("Every pole that passes brings the next one a little faster.\n");
    printText("Jump them all, and do not touch a single one.\n\n");
    printText("Press any key to start.\n\n");
    printText("polejump by the polejump team. %s\n", controlsHint());
    readKey();
}

void startPlay() {
    clearConsole();
    placePolesAtStart();
    consoleResumed();  // an absence before the run is no reason to wait in it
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
    waitForRoom(fieldWidth, fieldHeight + 1);
    clearConsole();
    printText("You are dead.\n");
    printText("The pole stood its ground, and for a moment so did you.\n");
    printText("It is all over.\n\n");
    printText("Final score: %d\n", shownScore());
    printText("Final speed: %f km/h\n\n\n\n", double(speed));
    printText("Press any key to try again.\n");
    holdGameOverScreen();
    readKey();
}

void dropWaitingCodes() {
    for (int dropped = 0; dropped < maxDroppedCodes && keyWaiting(); ++dropped) readKey();
}

void holdGameOverScreen() {
    const long long shown = clockMillis();
    for (long long held = 0; held < gameOverHoldMillis; held = clockMillis() - shown) {
        sleepMillis(static_cast<int>(gameOverHoldMillis - held));
        dropWaitingCodes();
    }
}

void waitForPlayer() {
    clearConsole();
    printFrame();
    printText("Press any key to go on.");
    readKey();
    // A key that sends several codes (an arrow) resumes as one key: the
    // rest of it, there at once, does not jump either.
    dropWaitingCodes();
    // The player is back, whatever happened while the notice was up.
    consoleResumed();
}

void runTick() {
    // A console too small for the frame holds the world still until it has
    // grown, and after any absence (a stop, a console too small) the world
    // waits for the player; the clock is noted after, so neither wait is
    // counted.
    waitForRoom(fieldWidth, fieldHeight + 1);
    if (gameOver) {
        showGameOverScreen();
        restartGame();
        consoleResumed();  // the new run starts now, not where it was left
    } else if (consoleResumed()) {
        waitForPlayer();
    }
    const long long start = clockMillis();
    pollKeyboard();
    updateWorld();
    drawFrame();
    const long long elapsed = clockMillis() - start;
    sleepMillis(elapsed >= tickMillis ? 0 : static_cast<int>(tickMillis - elapsed));
    printStatusLine();
}
