// The encoder of screen changes played in a real terminal emulator
// (libvterm), on the changes that fuzzing (tests/fuzz/screen_fuzz.cpp) found
// faults with: a screen one column wide left wrong, and a change longer than
// the bound the encoder's header stated.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/vt/vt_encoder.h"
#include "tests/support/vterm_terminal.h"

namespace {

using testsupport::VtermTerminal;
using testsupport::visible;

// A screen of columns by lines, erasedCell for an erased cell.
struct Grid {
    int columns;
    int lines;
    std::vector<char> cells;

    Grid(int columnsNow, int linesNow, char fill)
        : columns(columnsNow), lines(linesNow), cells(size_t(columnsNow * linesNow), fill) {}
    char& at(int row, int column) { return cells[size_t(row * columns + column)]; }
    char at(int row, int column) const { return cells[size_t(row * columns + column)]; }
};

// Encodes the change with the room the header says is always enough, plays
// it in libvterm and checks every cell and the cursor. Returns the bytes.
std::string playChange(const Grid& shown, const Grid& wanted, CursorPlace from, CursorPlace target) {
    std::vector<char> out(size_t(screenChangesMaxBytes(shown.columns, shown.lines)));
    CursorPlace cursor = from;
    const int n = encodeScreenChanges(shown.cells.data(), wanted.cells.data(), shown.columns, shown.columns,
                                      shown.lines, cursor, target, out.data(), int(out.size()));
    EXPECT_GE(n, 0) << "more than screenChangesMaxBytes";
    if (n < 0) return "";
    const std::string bytes(out.data(), size_t(n));
    VtermTerminal terminal(shown.lines, shown.columns);
    terminal.show(shown.cells.data(), shown.columns, from);
    terminal.feed(bytes);
    for (int r = 0; r < shown.lines; ++r)
        for (int c = 0; c < shown.columns; ++c)
            EXPECT_EQ(terminal.cell(r, c), std::uint32_t(static_cast<unsigned char>(wanted.at(r, c))))
                << "row " << r << ", column " << c << " shows \"" << terminal.row(r) << "\" ('.' erased) after \""
                << visible(bytes) << "\"";
    EXPECT_EQ(terminal.cursor().row, target.row);
    EXPECT_EQ(terminal.cursor().col, target.column < shown.columns ? target.column : shown.columns - 1);
    return bytes;
}

// On a screen one column wide (a narrow pane showing the size notice) the
// pending wrap is in column 0 itself. A carriage return from there does not
// move the cursor, and libvterm then keeps the pending wrap: the next
// character went to the next line.
TEST(VtEncoderInVterm, OneColumnFromThePendingWrapBackToTheSameCell) {
    struct Case {
        const char* name;
        int lines;
        int row;  // where the cursor stands in the pending wrap, and the cell that changes
    };
    const Case cases[] = {
        {"one column, the first line (as fuzzing found it, 97 lines)", 97, 0},
        {"one column, a middle line", 5, 2},
        {"one column, the last line", 5, 4},
        {"one column, one line", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid shown(1, c.lines, 'P');
        Grid wanted = shown;
        wanted.at(c.row, 0) = 'K';
        playChange(shown, wanted, {c.row, 1}, {c.row, 0});
        // And the cursor left in the pending wrap again.
        playChange(shown, wanted, {c.row, 1}, {c.row, 1});
    }
}

// A change that skips an erased cell between every two it writes costs two
// bytes a cell (ESC [ C over each erased one): the header promised
// lines * (columns + 12) + 12 bytes, which such a screen of the largest size
// overran by half again; screen_fuzz found it in random screens.
TEST(VtEncoderInVterm, EveryOtherCellErasedFitsTheStatedBound) {
    const int columns = 240;
    const int lines = 100;
    Grid shown(columns, lines, erasedCell);
    Grid wanted = shown;
    for (int r = 0; r < lines; ++r)
        for (int c = 0; c < columns; c += 2) wanted.at(r, c) = char('a' + (r + c) % 26);
    const std::string bytes = playChange(shown, wanted, {lines - 1, columns - 1}, {0, 0});
    EXPECT_GT(bytes.size(), size_t(lines * (columns + 12) + 12));
    EXPECT_LE(bytes.size(), size_t(screenChangesMaxBytes(columns, lines)));
}

}  // namespace
