// The program's course: the title screen, then ticks of play at a fixed
// pace for ever, with the game-over screen and a new run whenever a run ends.
//
// One tick: wait while the console is too small to show the frame; show the
// game-over screen if the last tick ended the run; note the clock; poll the
// keyboard; update the world; draw the frame; sleep for what is left of
// 40 ms; print the status line below the frame.
#pragma once

constexpr int tickMillis = 40;  // 25 ticks per second

// Clears the console, shows the story and waits for a key.
void showTitleScreen();

// Clears the console and puts the poles at their start position.
void startPlay();

// Runs one tick of play.
void runTick();

// Reads at most one waiting key code. A code other than 0 starts a jump when
// the figure stands on the ground; every other code is dropped.
void pollKeyboard();

// Clears the console, shows the final score and speed and waits for a key.
void showGameOverScreen();

// The score as the player sees it: never below 0.
int shownScore();

// "Speed: ... km/h Score: ... ", with no line break.
void printStatusLine();
