/*
 * Draws frames from game state set by hand and checks them cell by cell, either in the shared grid
 * frameCells or in the text the scripted console captured. The fixture starts a test with fresh
 * state and the poles outside the field, so only what the test places shows up. Rows count down
 * from the top, the figure fills columns 1 to 5, a shout starts in column 7 and row 19 is the
 * ground. Drawing also counts shoutTimer down, so the number of drawFrame calls matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "display/display.h"
#include "game/game.h"
#include "tests/unit/fake_console.h"
#include "tests/unit/game_state.h"

namespace {

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        resetGameState();
        // Must follow the reset, which leaves the poles at 0.0, where they would be drawn in
        // column 0.
        movePolesAway();
    }

    // A column is one run of rows, so cell(3, 7) is index 3 * 20 + 7 = 67; a row of 20 would read
    // the top of the next column.
    static char cell(int column, int row) { return frameCells[column * fieldHeight + row]; }

    // The rows of the figure's box that hold at least one "@".
    static std::string figureRows() {
        std::string rows;
        for (int row = 0; row < fieldHeight; ++row)
            for (int column = 1; column <= 5; ++column)
                if (cell(column, row) == '@') {
                    rows += std::to_string(row) + " ";
                    break;
                }
        return rows;
    }

    static std::string rowText(int row, int from, int to) {
        std::string text;
        for (int column = from; column <= to; ++column) text += cell(column, row);
        return text;
    }
};

TEST_F(Frame, GridIsColumnMajor) {
    clearFrame();
    frameCells[3 * fieldHeight + 7] = 'x';  // column 3, row 7
    fake::takeOutput();
    printFrame();
    const std::string out = fake::takeOutput();
    // A printed line is 60 cells and a newline, so this is character 430; the takeOutput before
    // the print makes the offsets start at 0.
    EXPECT_EQ(out[size_t(7 * 61 + 3)], 'x');
}

TEST_F(Frame, DrawsTwentyLinesOfSixtyFromTheTopLeftCornerWithTheGroundBelow) {
    drawFrame();
    const std::string out = fake::takeOutput();
    ASSERT_EQ(out.rfind(fake::homeMark, 0), 0u) << "the frame starts at the top-left corner";
    EXPECT_EQ(out.find(fake::clearMark), std::string::npos) << "frames overwrite, never clear";
    const std::string body = out.substr(std::strlen(fake::homeMark));
    ASSERT_EQ(body.size(), size_t(20 * 61));
    for (int line = 0; line < 20; ++line) EXPECT_EQ(body[size_t(line * 61 + 60)], '\n');
    EXPECT_EQ(body.substr(19 * 61, 60), std::string(60, '#'));
}

TEST_F(Frame, FigureStandsOnTheGroundAndRisesWithTheJump) {
    drawFrame();
    EXPECT_EQ(figureRows(), "14 15 16 17 18 ");
    for (int row = 0; row < fieldHeight - 1; ++row) {
        EXPECT_EQ(cell(0, row), ' ');
        for (int column = 6; column < fieldWidth; ++column) EXPECT_EQ(cell(column, row), ' ');
    }

    playerY = 8.45f;  // the top of a jump
    drawFrame();
    EXPECT_EQ(figureRows(), "6 7 8 9 10 ");

    // Rounds to 0. Rounding down would give -1 and draw the figure a row too low.
    playerY = -0.000004f;  // the remainder a landing leaves
    drawFrame();
    EXPECT_EQ(figureRows(), "14 15 16 17 18 ");
}

struct PoleCase {
    float x;
    int drawnColumn;  // -1: not drawn
};

TEST_F(Frame, PolesAreDrawnInTheWholeColumnOfTheirPositionInsideTheField) {
    // -0.1 shows that the range is tested before the position is cut to a whole column: cut first,
    // it would land in column 0.
    const PoleCase cases[] = {{59.9f, 59}, {60.0f, -1}, {-0.1f, -1}, {0.0f, 0}, {0.5f, 0}, {30.99f, 30}};
    for (const PoleCase& c : cases) {
        SCOPED_TRACE(c.x);
        movePolesAway();
        poleX[4] = c.x;
        poleHeight[4] = 3;
        drawFrame();
        int found = -1;
        for (int column = 0; column < fieldWidth; ++column)
            if (cell(column, 18) == '$') found = column;
        EXPECT_EQ(found, c.drawnColumn);
        if (found >= 0) {
            // Height 3 fills rows 15 to 18, one cell more than the height, so row 14 stays blank.
            EXPECT_EQ(rowText(14, found, found) + rowText(15, found, found), " $");
            EXPECT_EQ(cell(found, 19), '#');
        }
    }
}

TEST_F(Frame, PoleOfHeightZeroIsOneCellAndNegativeHeightsAreSkipped) {
    poleX[0] = 20.0f;
    poleHeight[0] = 0;
    poleX[1] = 30.0f;
    poleHeight[1] = -1;
    drawFrame();
    EXPECT_EQ(cell(20, 18), '$');
    EXPECT_EQ(cell(20, 17), ' ');
    for (int row = 0; row < 19; ++row) EXPECT_EQ(cell(30, row), ' ');
}

TEST_F(Frame, PoleIsDrawnOverTheFigureAndTheShoutOverThePole) {
    poleX[0] = 3.2f;
    poleHeight[0] = 6;
    shoutTimer = 5;
    shoutChoice = 0;
    // Column 9 lies under the shout's columns 7 to 18: the text hides the pole in row 15 only, and
    // row 14 still shows it.
    poleX[1] = 9.0f;
    poleHeight[1] = 6;
    drawFrame();
    for (int row = 12; row <= 18; ++row) EXPECT_EQ(cell(3, row), '$') << "row " << row;
    EXPECT_EQ(rowText(15, 7, 18), shoutTexts[0]);
    EXPECT_EQ(cell(9, 14), '$');
}

TEST_F(Frame, ShoutsAreTwelveAndTenCharacters) {
    EXPECT_EQ(std::strlen(shoutTexts[0]), 12u);
    EXPECT_EQ(std::strlen(shoutTexts[1]), 10u);
}

TEST_F(Frame, ShoutStandsInTheFiguresSecondRowAndMovesWithIt) {
    shoutTimer = 15;
    shoutChoice = 1;
    drawFrame();
    EXPECT_EQ(rowText(15, 7, 16), shoutTexts[1]);
    EXPECT_EQ(cell(17, 15), ' ');

    playerY = 8.0f;
    drawFrame();
    EXPECT_EQ(rowText(7, 7, 16), shoutTexts[1]);
}

TEST_F(Frame, ShoutTimerCountsDownOncePerFrameAndTheLastFrameStillShowsIt) {
    shoutTimer = 1;
    shoutChoice = 0;
    drawFrame();
    EXPECT_EQ(rowText(15, 7, 18), shoutTexts[0]);
    EXPECT_EQ(shoutTimer, 0);
    drawFrame();
    EXPECT_EQ(rowText(15, 7, 18), std::string(12, ' '));
    EXPECT_EQ(shoutTimer, 0);
}

TEST_F(Frame, UnknownShoutChoiceDrawsNothingButStillCountsDown) {
    shoutTimer = 3;
    shoutChoice = 2;
    drawFrame();
    EXPECT_EQ(shoutTimer, 2);
    EXPECT_EQ(rowText(15, 6, 59), std::string(54, ' '));
}

TEST_F(Frame, FigureOutsideTheGridIsClippedAndTouchesNoOtherColumn) {
    // The figure's rows would be -16 to -12; unclipped, those indexes fall into the column before.
    playerY = 30.0f;  // far above the top: nothing of it is drawn
    shoutTimer = 2;
    drawFrame();
    EXPECT_EQ(figureRows(), "");
    for (int column = 0; column < fieldWidth; ++column) EXPECT_EQ(cell(column, 19), '#');

    // The rows would be 17 to 21; unclipped, row 20 is row 0 of the next column, which the loop
    // below looks at.
    playerY = -3.0f;  // below its rest: the lowest rows fall on the ground row and beyond
    drawFrame();
    for (int column = 0; column < fieldWidth; ++column)
        EXPECT_NE(cell(column, 0), '@') << "wrapped into the top of column " << column;
}

}  // namespace
