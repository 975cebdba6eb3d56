// The bytes that turn one screen of a VT terminal into another: the cells
// that differ are written, with the cheapest cursor motion between them.
// A pure function: no state, no operating-system call, no allocation.
//
// What it assumes of the terminal (every VT100-like terminal, and the
// Windows console in its VT mode):
//   - one byte is one cell; the grids hold printable ASCII and erasedCell;
//   - a character written in the last column leaves the cursor there with
//     the next character due on the next line (the "pending wrap");
//   - "\n" returns the carriage as well as moving down a line, as a POSIX
//     terminal does with its output processing on (ONLCR) and as the
//     Windows console does; "\r" returns the carriage, "\b" moves back one;
//   - ESC [ row ; column H addresses the cursor, ESC [ n A / B / C / D move
//     it up, down, forward and back.
//
// For each changed cell the encoder picks the cheapest way there from
// where the cursor stands: an absolute address, a relative move (up or
// down, forward or back, a carriage return, line feeds), or writing out the
// unchanged cells in between again. Runs of changes a few cells apart are
// so written as one stretch of text.
#pragma once

// A cell erased and not written since. Terminals tell it from a written
// space (a copy of the screen leaves it out), so the encoder writes no
// space over it to move on; it cannot make a written cell erased again, and
// writes a space where it is asked to.
inline constexpr char erasedCell = '\0';

// A cursor position in cells, row 0 the top line. A column equal to the
// screen's width stands for the pending wrap: the cursor is in the last
// column, which has just been written.
struct CursorPlace {
    int row;
    int column;
};

constexpr int decimalDigits(int n) { return n < 10 ? 1 : 1 + decimalDigits(n / 10); }

// The most bytes encodeScreenChanges can need for any change of a screen of
// columns by lines. Each row with changes costs at most an address to its
// first changed cell (ESC [ row ; column H) and then two bytes a cell: a
// changed cell is one byte, and the cells skipped before the next change
// cost at most their number and two more (ESC [ n C), which is three bytes
// for one erased cell between two changes, the dearest case. Placing the
// cursor at the end is one more address.
constexpr int screenChangesMaxBytes(int columns, int lines) {
    return lines * (2 * columns - 1 + 4 + decimalDigits(lines) + decimalDigits(columns)) + 4 +
           decimalDigits(lines) + decimalDigits(columns);
}

// Appends to out the bytes that turn the terminal from showing shown, with
// its cursor at cursor, into showing wanted with the cursor at target.
// Both grids hold lines rows of columns cells, row r starting at r * stride.
// A target in the pending wrap is placed on the last column. On return
// cursor is where the bytes leave the terminal's cursor.
//
// Returns the number of bytes written to out, or -1 when they would not fit
// in capacity (out and cursor are then undefined); screenChangesMaxBytes
// is always enough.
int encodeScreenChanges(const char* shown, const char* wanted, int stride, int columns, int lines,
                        CursorPlace& cursor, CursorPlace target, char* out, int capacity);
