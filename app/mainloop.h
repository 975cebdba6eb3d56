// The program's course: the title screen, then ticks of play at a fixed
// pace for ever, with the game-over screen and a new run whenever a run ends.
//
// One tick: wait while the console is too small to show the frame; show the
// game-over screen if the last tick ended the run, or else, if the game has
// been away from the screen (stopped, or held by a console too small), wait
// for the player; note the clock; poll the keyboard; update the world; draw
// the frame; sleep for what is left of 40 ms; print the status line below
// the frame. The title and the game-over screen wait for room as the frame
// does, and every line they print fits in the frame's 60 columns.
#pragma once

constexpr int tickMillis = 40;  // 25 ticks per second
// Keys that reach the game-over screen during its first half second (a jump
// pressed too late, say) are dropped, so that the score is seen.
constexpr int gameOverHoldMillis = 500;
// The most codes dropped at once: more than a terminal's input queue holds
// (4 KiB on Linux), so an endless stream of input, a pipe rather than a
// player, cannot hold the screen for ever.
constexpr int maxDroppedCodes = 4096;

// Waits for room, clears the console, shows the story and waits for a key.
void showTitleScreen();

// Clears the console and puts the poles at their start position. An
// absence before the run (a stop on the title) is forgotten.
void startPlay();

// Runs one tick of play.
void runTick();

// Reads at most one waiting key code. A code other than 0 starts a jump when
// the figure stands on the ground; every other code is dropped.
void pollKeyboard();

// Waits for room, clears the console, shows the final score and speed,
// holds and then waits for a key.
void showGameOverScreen();

// Reads and drops the key codes waiting now, up to maxDroppedCodes.
void dropWaitingCodes();

// Drops every key code that arrives until the screen has been shown for
// gameOverHoldMillis, sleeping meanwhile (dropWaitingCodes after each
// sleep).
void holdGameOverScreen();

// After an absence: shows the last frame again with "Press any key to go
// on." in place of the status line, and waits for a key, which only
// resumes. The state of the run is not touched.
void waitForPlayer();

// The score as the player sees it: never below 0.
int shownScore();

// "Speed: ... km/h Score: ... ", with no line break.
void printStatusLine();
