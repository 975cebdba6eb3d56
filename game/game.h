// The state of a run and the world update that advances it by one tick.
//
// The playfield is fieldWidth columns by fieldHeight rows of character
// cells; column 0 is the left edge, row 0 the top line and the ground is the
// bottom row. The figure stands in columns 1 to 5; poles scroll toward it
// from the right, speed / 40 columns per tick, and the speed grows a little
// on every tick. A pole that scrolls past the left edge is moved back out to
// the right (recycled) and counts one point. Touching a pole ends the run.
//
// Everything here is plain module-level state with static lifetime: the
// world update writes it, the display and the main loop read it. Reals are
// single-precision floats; every expression is evaluated in double and
// rounded to float when it is stored.
#pragma once

constexpr int fieldWidth = 60;
constexpr int fieldHeight = 20;
constexpr int poleCount = 10;

constexpr float gravity = 0.1f;        // velocity lost per tick, rows per tick
constexpr float speedStep = 0.025f;    // speed gained per tick, km/h
constexpr float jumpVelocity = 1.25f;  // upward velocity a jump gives
constexpr int shoutDuration = 15;      // frames a jump's shout is shown
constexpr float startSpeed = 30.0f;
constexpr int startScore = -9;         // the start stack of ten poles counts as one
constexpr float scrollDivisor = 40.0f; // poles move speed / 40 columns per tick
constexpr double spacingFactor = 0.8;  // a recycled pole's minimum gap is trunc(speed * 0.8)
constexpr float hitWindowLeft = 1.0f;  // pole positions, inclusive, at which
constexpr float hitWindowRight = 5.0f; // the figure can be hit

extern int score;           // one more for each pole recycled in this run
extern float speed;         // scroll speed, shown as km/h; only grows within a run
extern bool onGround;       // the figure stands on the ground and may jump
extern bool jumpRequested;  // set by the keyboard poll, consumed by the next update
extern bool gameOver;       // set by the hit test, consumed by the main loop
extern float playerY;       // elevation above the rest position in rows, up is positive
extern float playerVelocity; // rows per tick, up is positive
extern float poleX[poleCount];    // column position of each pole slot
extern int poleHeight[poleCount]; // a pole covers poleHeight + 1 cells above the ground
extern int shoutTimer;      // frames the current shout is still shown
extern int shoutChoice;     // which of the two shout texts is shown (0 or 1)

// Stacks all ten poles in the rightmost column. Changes nothing else.
void placePolesAtStart();

// Advances the world by one tick: jump start, vertical motion, landing,
// scroll, recycle of at most one pole, speed ramp, hit test.
void updateWorld();

// True when the figure touches a pole: a pole whose exact position lies in
// the hit window and whose height is at least the figure's elevation.
bool isPlayerHit();

// The run reset after the game-over screen. Pole heights, the ground and
// jump flags and the shout are left as they are.
void restartGame();
