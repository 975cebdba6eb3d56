// The terminal that the screen tests judge the console's output with:
// libvterm, a terminal emulator written by others, set up as a POSIX
// terminal shows a program's output. Used by the screen model's and the
// encoder's tests (tests/unit) and by the screen fuzz target (tests/fuzz).
#pragma once

#include <vterm.h>

#include <cstdint>
#include <string>

#include "console/vt/vt_encoder.h"

namespace testsupport {

class VtermTerminal {
public:
    // Blank, its cursor at the top left; bytes are taken one a cell, not as
    // UTF-8, as the game writes them.
    VtermTerminal(int lines, int columns);
    ~VtermTerminal();
    VtermTerminal(const VtermTerminal&) = delete;
    VtermTerminal& operator=(const VtermTerminal&) = delete;

    // As a POSIX terminal with its output processing on: "\n" returns the
    // carriage too.
    void feed(const std::string& bytes);
    // Brings a blank terminal to show a screen of its size, cells rows of
    // stride apart (erasedCell left erased), with the cursor at from: in the
    // pending wrap when from.column is the width, the last cell of that row
    // then being the one written last (the caller sees that it is not an
    // erased one).
    void show(const char* cells, int stride, CursorPlace from);
    void resize(int lines, int columns);

    // The character in a cell; 0 for an erased cell.
    std::uint32_t cell(int row, int column) const;
    // A row as text, '.' for an erased cell and '?' beyond ASCII.
    std::string row(int r) const;
    VTermPos cursor() const;
    // What the terminal sent back (answers to requests) since the last call.
    std::string takeReplies();
    int lines() const { return lines_; }
    int columns() const { return columns_; }

private:
    VTerm* vt_;
    VTermScreen* screen_;
    int lines_;
    int columns_;
    std::string replies_;
};

// The escape sequence that puts the cursor at a cell (rows and columns from 0).
std::string cursorAddress(int row, int column);

// Bytes as a message can show them: ESC, \r, \n, \b, and \xHH for any other
// byte that is not printable ASCII.
std::string visible(const std::string& bytes);

}  // namespace testsupport
