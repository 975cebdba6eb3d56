#include "game/game.h"

#include <cmath>

#include "console/console.h"

int score = startScore;
float speed = startSpeed;
bool onGround = true;
bool jumpRequested = false;
bool gameOver = false;
float playerY = 0.0f;
float playerVelocity = 0.0f;
float poleX[poleCount] = {};
int poleHeight[poleCount] = {};
int shoutTimer = 0;
int shoutChoice = 0;

void placePolesAtStart() {
    for (float& x : poleX) x = static_cast<float>(fieldWidth - 1);
}

static void startJump() {
    if (!jumpRequested) return;
    playerVelocity = jumpVelocity;
    shoutTimer = shoutDuration;
    shoutChoice = randomNumber() % 2;
    jumpRequested = false;
}

// The position moves by the velocity from before this tick's loss.
static void moveVertically() {
    playerY = static_cast<float>(double(playerY) + double(playerVelocity));
    playerVelocity = static_cast<float>(double(playerVelocity) - double(gravity));
}

// Landing keeps playerY's small remainder; only the velocity is zeroed. On
// the ground this runs every tick and keeps the velocity at 0.
static void land() {
    if (std::round(double(playerY)) != 0.0) return;
    onGround = true;
    playerVelocity = 0.0f;
}

// Every pole moves, visible or not, by the speed from before this tick's
// increase.
static void scrollPoles() {
    const double step = double(speed) / double(scrollDivisor);
    for (float& x : poleX) x = static_cast<float>(double(x) - step);
}

// The leftmost pole, once past the left edge, goes back out to the right: at
// least trunc(speed * 0.8) columns beyond the whole column of the farthest
// pole and never inside the playfield. At most one pole per tick; ties go to
// the lowest slot.
static void recyclePole() {
    int slot = 0;
    float farthest = poleX[0];
    for (int i = 1; i < poleCount; ++i) {
        if (poleX[i] < poleX[slot]) slot = i;
        if (poleX[i] > farthest) farthest = poleX[i];
    }
    if (!(poleX[slot] < 0.0f)) return;

    const int gap = static_cast<int>(double(speed) * spacingFactor);
    const int far = static_cast<int>(farthest);
    int x = far + gap + randomNumber() % gap;
    if (x < fieldWidth) x = fieldWidth;
    poleX[slot] = static_cast<float>(x);
    poleHeight[slot] = randomNumber() % 4 + 3;
    score = score + 1;
}

static void rampSpeed() {
    speed = static_cast<float>(double(speed) + double(speedStep));
}

bool isPlayerHit() {
    for (int i = 0; i < poleCount; ++i) {
        const bool inWindow = poleX[i] >= hitWindowLeft && poleX[i] <= hitWindowRight;
        if (inWindow && double(playerY) <= double(poleHeight[i])) return true;
    }
    return false;
}

void updateWorld() {
    startJump();
    moveVertically();
    land();
    scrollPoles();
    recyclePole();
    rampSpeed();
    if (isPlayerHit()) gameOver = true;
}

void restartGame() {
    placePolesAtStart();
    playerY = 0.0f;
    playerVelocity = 0.0f;
    speed = startSpeed;
    score = startScore;
    gameOver = false;
}
