/*
 * Rebuilds the character grid from the game state, then writes it out as text. The figure and its
 * shout take their height from the same rounded elevation, so they rise and fall together. Drawing
 * also changes game state: a second pass in one tick would use up the shout twice as fast.
 */
#include "display/display.h"

#include <cmath>

#include "console/console.h"

char frameCells[fieldWidth * fieldHeight];

// Twelve and ten characters, drawn from column 7 onward.
const char* const shoutTexts[2] = {"Up and over!", "Hop it up!"};

static constexpr int groundRow = fieldHeight - 1;
static constexpr int shoutColumn = 7;

// Cells outside the grid are dropped, so a high jump is cut off at the top; unchecked, row -1
// would land in the previous column's last cell.
static void setCell(int column, int row, char c) {
    if (column < 0 || column >= fieldWidth || row < 0 || row >= fieldHeight) return;
    frameCells[column * fieldHeight + row] = c;
}

// The row of the figure's feet: the row above the ground at rest.
static int playerFootRow() {
    // An elevation of 1.25 rounds to 1, giving row 17.
    return fieldHeight - 2 - static_cast<int>(std::round(double(playerY)));
}

void clearFrame() {
    for (char& cell : frameCells) cell = ' ';
}

void drawGround() {
    for (int column = 0; column < fieldWidth; ++column) setCell(column, groundRow, '#');
}

void drawPlayer() {
    // Head, neck, arms out, body, legs apart; columns 1 to 5, top row first.
    static const char* const figure[5] = {
        " @@@ ",
        "  @  ",
        "@@@@@",
        "  @  ",
        " @ @ ",
    };
    const int top = playerFootRow() - 4;
    for (int dy = 0; dy < 5; ++dy)
        for (int dx = 0; dx < 5; ++dx)
            if (figure[dy][dx] == '@') setCell(1 + dx, top + dy, '@');
}

void drawPoles() {
    for (int i = 0; i < poleCount; ++i) {
        // Tested before the cast, which truncates toward zero: -0.5 would otherwise appear in
        // column 0.
        if (poleX[i] < 0.0f || poleX[i] >= float(fieldWidth) || poleHeight[i] < 0) continue;
        const int column = static_cast<int>(poleX[i]);
        // Height 3 fills rows 18 up to 15.
        for (int row = fieldHeight - 2; row >= fieldHeight - 2 - poleHeight[i]; --row)
            setCell(column, row, '$');
    }
}

void drawShout() {
    if (shoutTimer == 0) return;
    shoutTimer = shoutTimer - 1;
    if (shoutChoice != 0 && shoutChoice != 1) return;
    // Level with the figure's neck, row 15 at rest.
    const int row = playerFootRow() - 3;
    const char* text = shoutTexts[shoutChoice];
    for (int i = 0; text[i] != '\0'; ++i) setCell(shoutColumn + i, row, text[i]);
}

void printFrame() {
    // Holds no terminating null, so the length is passed along.
    char line[fieldWidth + 1];
    for (int row = 0; row < fieldHeight; ++row) {
        for (int column = 0; column < fieldWidth; ++column)
            line[column] = frameCells[column * fieldHeight + row];
        line[fieldWidth] = '\n';
        writeText(line, fieldWidth + 1);
    }
}

void drawFrame() {
    clearFrame();
    cursorToTopLeft();
    drawGround();
    drawPlayer();
    drawPoles();
    drawShout();
    printFrame();
}
