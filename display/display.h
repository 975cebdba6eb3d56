// The frame of the playfield: a grid of characters composed from the game
// state once per tick and written over the previous frame.
//
// The grid is stored column by column: the fieldHeight rows of a column lie
// one after another, so cell (column c, row r) is frameCells[c * fieldHeight + r].
// Layers are drawn in a fixed order, each over what the earlier ones left:
// ground "#", figure "@", poles "$", then the shout of a jump.
#pragma once

#include "game/game.h"

extern char frameCells[fieldWidth * fieldHeight];

// The two shouts a jump can show, chosen by shoutChoice.
extern const char* const shoutTexts[2];

// Composes the frame from the game state and writes it from the top-left
// corner of the console, 20 lines of 60 characters. Counts the shout timer
// down by one when a shout is shown.
void drawFrame();

void clearFrame();  // every cell a space
void drawGround();  // the bottom row all "#"
void drawPlayer();  // the figure's 5x5 box in columns 1 to 5, standing on the ground at rest
void drawPoles();   // each pole inside the playfield, poleHeight + 1 cells above the ground
void drawShout();   // the shout beside the figure while its timer runs
void printFrame();  // the grid row by row, each row followed by a line break
