// Puts every game state variable back at its program-start value, so that
// each test starts from a fresh program.
#pragma once

#include "game/game.h"

inline void resetGameState() {
    score = -9;
    speed = 30.0f;
    onGround = true;
    jumpRequested = false;
    gameOver = false;
    playerY = 0.0f;
    playerVelocity = 0.0f;
    for (int i = 0; i < poleCount; ++i) {
        poleX[i] = 0.0f;
        poleHeight[i] = 0;
    }
    shoutTimer = 0;
    shoutChoice = 0;
}

// Moves every pole far to the right, where no pole is drawn, hit or
// recycled for hundreds of ticks.
inline void movePolesAway() {
    for (int i = 0; i < poleCount; ++i) poleX[i] = 1000.0f + float(i);
}
