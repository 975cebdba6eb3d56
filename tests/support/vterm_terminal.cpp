/*
 * Runs program output through libvterm and reads back the cells, cursor and replies that result.
 * Both feed and show write through feed's newline handling, and the queries ask the emulator
 * afresh rather than keep a copy of the screen. lines_ and columns_ repeat the emulator's size and
 * bound the loops, so resize must change both together.
 */
#include "tests/support/vterm_terminal.h"

#include <cstdio>

namespace testsupport {

VtermTerminal::VtermTerminal(int lines, int columns)
    : vt_(vterm_new(lines, columns)), lines_(lines), columns_(columns) {
    vterm_set_utf8(vt_, 0);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
    // A C callback cannot capture, so the object arrives through the user pointer.
    vterm_output_set_callback(
        vt_, [](const char* bytes, size_t length, void* self) {
            static_cast<VtermTerminal*>(self)->replies_.append(bytes, length);
        }, this);
}

VtermTerminal::~VtermTerminal() { vterm_free(vt_); }

void VtermTerminal::feed(const std::string& bytes) {
    std::string cooked;
    for (const char c : bytes) {
        if (c == '\n') cooked += '\r';
        cooked += c;
    }
    vterm_input_write(vt_, cooked.data(), cooked.size());
}

void VtermTerminal::show(const char* cells, int stride, CursorPlace from) {
    std::string setUp;
    // Each character gets its own address, so a write in the last column cannot wrap the next one.
    for (int r = 0; r < lines_; ++r)
        for (int c = 0; c < columns_; ++c)
            if (cells[r * stride + c] != erasedCell) setUp += cursorAddress(r, c) + cells[r * stride + c];
    // No cursor address reaches the pending wrap, so the last cell is printed again: at width 80,
    // from.column 80 addresses column 79 and writes there.
    if (from.column == columns_)
        setUp += cursorAddress(from.row, columns_ - 1) + cells[from.row * stride + columns_ - 1];
    else
        setUp += cursorAddress(from.row, from.column);
    feed(setUp);
}

void VtermTerminal::resize(int lines, int columns) {
    vterm_set_size(vt_, lines, columns);
    lines_ = lines;
    columns_ = columns;
}

std::uint32_t VtermTerminal::cell(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    return cell.chars[0];
}

std::string VtermTerminal::row(int r) const {
    std::string text;
    for (int c = 0; c < columns_; ++c) {
        const std::uint32_t ch = cell(r, c);
        text += ch == 0 ? '.' : ch < 0x80 ? char(ch) : '?';
    }
    return text;
}

VTermPos VtermTerminal::cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
}

std::string VtermTerminal::takeReplies() {
    std::string out;
    out.swap(replies_);
    return out;
}

std::string cursorAddress(int row, int column) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

std::string visible(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '\x1b') out += "ESC";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\b') out += "\\b";
        else if (c >= ' ' && c <= '~') out += c;
        else {
            char hex[5];
            // Without the cast, a signed char holding 0xE9 would print as ffffffe9; with it, four
            // characters and the terminator exactly fill hex.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

}  // namespace testsupport
