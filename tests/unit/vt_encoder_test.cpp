// The encoder of screen changes, on a table of the changes a frame of the
// game makes. Every case plays the bytes on a small terminal of the test's
// own and checks that they leave it showing the wanted cells with the
// cursor in place; the exact bytes are pinned where they show a choice of
// motion, and a ceiling on the byte count elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/vt/vt_encoder.h"

namespace {

constexpr int columns = 60;
constexpr int lines = 21;
// Wider than the screen on purpose: each row ends in four cells that are not shown, so an index
// built with columns in place of stride lands in the wrong cell from row 1 on.
constexpr int stride = 64;

struct Screen {
    std::vector<char> cells = std::vector<char>(stride * lines, ' ');

    char& at(int row, int column) { return cells[size_t(row * stride + column)]; }
    // Nothing checks the width: s must end within the row, as "abcde" at column 55 does in column
    // 59.
    void text(int row, int column, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i) at(row, column + int(i)) = s[i];
    }
    // Leaves out the cells between columns and stride, so comparisons see only what is on the
    // screen.
    std::string row(int r) const { return std::string(&cells[size_t(r * stride)], columns); }
};

// A frame of the playfield: the ground, the figure with its feet on row
// footRow, the poles given as (column, top row) and the status line.
Screen frame(int footRow, std::vector<std::pair<int, int>> poles, const std::string& status) {
    Screen s;
    for (int c = 0; c < columns; ++c) s.at(19, c) = '#';
    const char* figure[5] = {" @@@ ", "  @  ", "@@@@@", "  @  ", " @ @ "};
    // Blanks in the figure are skipped, not drawn. With footRow 18 it covers rows 14 to 18 and
    // columns 1 to 5.
    for (int dy = 0; dy < 5; ++dy)
        for (int dx = 0; dx < 5; ++dx)
            if (figure[dy][dx] == '@') s.at(footRow - 4 + dy, 1 + dx) = '@';
    for (auto [column, top] : poles)
        for (int r = top; r <= 18; ++r) s.at(r, column) = '$';
    s.text(20, 0, status);
    return s;
}

// A terminal as the encoder assumes it, strict about what it may be sent:
// from the pending wrap only a carriage return, a line feed, an absolute
// address or a character is certain on every terminal. Returns "" or what
// went wrong.
std::string play(Screen& s, CursorPlace& cursor, const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // A column equal to columns stands for the pending wrap: the last cell is written and the
        // cursor has not yet moved to the next row.
        const bool pendingWrap = cursor.column >= columns;
        if (c == '\r') {
            cursor.column = 0;
        } else if (c == '\n') {
            if (cursor.row + 1 >= lines) return "line feed on the last line scrolls";
            // A line feed here also returns to column 0. The expected bytes count on it: two of
            // them bring the cursor from the foot of a pole to the start of the status line.
            cursor = {cursor.row + 1, 0};
        } else if (c == '\b') {
            if (pendingWrap) return "backspace from the pending wrap";
            if (cursor.column > 0) --cursor.column;
        } else if (c == '\x1b') {
            if (i + 1 >= bytes.size() || bytes[i + 1] != '[') return "ESC without [";
            i += 2;
            // Starts with one zero so that a missing number reads as 0, which becomes 1 below.
            // ESC[6;11H gives {6, 11} and the cursor {5, 10}; ESC[21H gives {21} and {20, 0}.
            std::vector<int> params{0};
            while (i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) {
                if (bytes[i] == ';') params.push_back(0);
                else params.back() = params.back() * 10 + (bytes[i] - '0');
                ++i;
            }
            if (i >= bytes.size()) return "unfinished sequence";
            const int n = params[0] == 0 ? 1 : params[0];
            const char final = bytes[i];
            if (final == 'H') {
                const int column = params.size() > 1 && params[1] > 0 ? params[1] : 1;
                cursor = {n - 1, column - 1};
                if (cursor.row >= lines || cursor.column >= columns) return "address off the screen";
                // An absolute address is allowed from the pending wrap, so it skips the check that
                // relative moves must pass.
                continue;
            }
            if (pendingWrap) return std::string("relative move ") + final + " from the pending wrap";
            if (final == 'A') cursor.row -= n;
            else if (final == 'B') cursor.row += n;
            else if (final == 'C') cursor.column += n;
            else if (final == 'D') cursor.column -= n;
            else return std::string("unexpected sequence ") + final;
            // Leaving the screen is an error here rather than a stop at the edge, so a wrong count
            // cannot pass unnoticed.
            if (cursor.row < 0 || cursor.row >= lines || cursor.column < 0 || cursor.column >= columns)
                return "relative move off the screen";
        } else if (c >= ' ' && c <= '~') {
            // The wrap happens only when the next character comes: it goes to column 0 of the row
            // below, and the cursor ends in column 1.
            if (pendingWrap) {
                if (cursor.row + 1 >= lines) return "wrap on the last line scrolls";
                cursor = {cursor.row + 1, 0};
            }
            s.at(cursor.row, cursor.column) = c;
            ++cursor.column;
        } else {
            return "unexpected byte " + std::to_string(int(c));
        }
    }
    return "";
}

struct Case {
    const char* name;
    Screen shown;
    Screen wanted;
    CursorPlace from;
    CursorPlace target;
    const char* bytes;  // exact, or nullptr
    int ceiling;        // most bytes allowed
};

std::string printable(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\x1b') out += "ESC";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\b') out += "\\b";
        else out += c;
    }
    return out;
}

// The two lines differ only in columns 11 and 12 ("25" against "50"), so a change between them
// needs just two characters.
const std::string status1 = "Speed: 30.025000 km/h Score: 0 ";
const std::string status2 = "Speed: 30.050000 km/h Score: 0 ";

std::vector<Case> cases() {
    std::vector<Case> table;
    const Screen still = frame(18, {{40, 12}}, status1);
    const CursorPlace home{20, 0};
    table.push_back({"no change", still, still, home, home, "", 0});
    // Column 31 is just past the 31 characters of the status line, where writing it leaves the
    // cursor.
    table.push_back({"no change, the cursor back to the line's start", still, still, {20, 31}, home, "\r", 1});

    Screen oneCell = still;
    oneCell.at(5, 10) = 'x';
    table.push_back({"one cell", still, oneCell, home, home, "\x1b[6;11Hx\x1b[21H", 13});

    // Seven rows, 12 to 18. Each writes "$ " over columns 39 and 40, then goes down one and back
    // two. That is 8 bytes of address, 7 times 2 of cells, 6 times 5 of motion and 2 line feeds:
    // 54.
    table.push_back({"a pole column shifting left", frame(18, {{40, 12}}, status1),
                     frame(18, {{39, 12}}, status1), home, home,
                     "\x1b[13;40H$ \x1b[B\b\b$ \x1b[B\b\b$ \x1b[B\b\b$ \x1b[B\b\b$ \x1b[B\b\b$ "
                     "\x1b[B\b\b$ \n\n",
                     54});

    // The figure's box moves up a row, then one more; then lands from a
    // row above the ground.
    table.push_back({"the figure rising", frame(18, {}, status1), frame(17, {}, status1), home, home,
                     nullptr, 45});
    table.push_back({"the figure landing", frame(16, {}, status1), frame(18, {}, status1), home, home,
                     nullptr, 50});

    Screen shouting = frame(17, {}, status1);
    shouting.text(14, 7, "Up and over!");
    table.push_back({"the shout appearing", frame(18, {}, status1), shouting, home, home, nullptr, 60});
    Screen quiet = frame(10, {}, status1);
    Screen lastShout = frame(10, {}, status1);
    lastShout.text(7, 7, "Hop it up!");
    // The blanks inside the shout are unchanged but written all the same: a space costs one byte,
    // a step over it three.
    table.push_back({"the shout going", lastShout, quiet, home, home, "\x1b[8;8H          \x1b[21H", 21});

    Screen newStatus = still;
    newStatus.text(20, 0, status2);
    table.push_back({"the status line's digits", still, newStatus, home, home, "\x1b[11C50\r", 30});
    Screen scoreTen = still;
    scoreTen.text(20, 0, "Speed: 30.050000 km/h Score: 10 ");
    table.push_back({"the status line, the score to two digits", newStatus, scoreTen, home, home, nullptr, 20});

    Screen lastColumn = still;
    lastColumn.at(3, 59) = '$';
    lastColumn.at(4, 59) = '$';
    // After the first $ the cursor is in the pending wrap, where a relative move down is not
    // allowed. The line feed leads to column 0 of the next row, and 59 steps right reach the last
    // column again.
    table.push_back({"changes in the last column", still, lastColumn, home, home,
                     "\x1b[4;60H$\n\x1b[59C$\x1b[21H", 20});
    Screen lastLine = still;
    lastLine.text(20, 55, "abcde");
    // The target is the pending wrap that writing the last cell leaves, so no motion follows.
    table.push_back({"changes on the last line, up to its last cell", still, lastLine, {0, 0}, {20, 60},
                     "\x1b[21;56Habcde", 15});
    // With no cell to write, the pending wrap cannot be reached by motion. The cursor goes to
    // column 59 instead, which the test takes as the same place on the screen.
    table.push_back({"the cursor left in the pending wrap, placed on the last column", still, still,
                     {0, 0}, {20, 60}, "\x1b[21;60H", 8});

    Screen erased = still;
    erased.text(2, 0, std::string(size_t(columns), erasedCell));
    Screen twoLetters = erased;
    twoLetters.at(2, 0) = 'x';
    twoLetters.at(2, 2) = 'y';
    // Writing a space would turn the erased cell into a blank one, so the three bytes of ESC[C are
    // spent on it.
    table.push_back({"an erased cell between two changes is stepped over, not written", erased, twoLetters,
                     {2, 0}, {2, 3}, "x\x1b[Cy", 5});

    Screen title;
    title.text(0, 0, "The poles are coming, and they will not slow down.");
    title.text(5, 0, "Press any key to start.");
    // Room for the 60 cells of each row and two bytes more.
    table.push_back({"an entirely new screen", title, frame(18, {{40, 12}, {59, 15}}, status1), {7, 0}, home,
                     nullptr, 21 * 62});
    return table;
}

TEST(VtEncoder, TableOfFrameChanges) {
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        char out[8192];
        CursorPlace cursor = c.from;
        const int n = encodeScreenChanges(c.shown.cells.data(), c.wanted.cells.data(), stride, columns, lines,
                                          cursor, c.target, out, int(sizeof out));
        // Must end the test here: a negative n would become a huge size in the string below.
        ASSERT_GE(n, 0);
        const std::string bytes(out, size_t(n));
        if (c.bytes) {
            EXPECT_EQ(printable(bytes), printable(c.bytes));
        }
        EXPECT_LE(n, c.ceiling) << printable(bytes);

        Screen terminal = c.shown;
        CursorPlace played = c.from;
        ASSERT_EQ(play(terminal, played, bytes), "") << printable(bytes);
        for (int r = 0; r < lines; ++r) EXPECT_EQ(terminal.row(r), c.wanted.row(r)) << "row " << r;
        // The pending wrap counts as the last column on both sides, since the cursor stands there
        // on the screen. The checks on cursor further down compare the plain column, so the
        // encoder must still tell the two apart.
        const CursorPlace expected{c.target.row, c.target.column < columns ? c.target.column : columns - 1};
        const CursorPlace shownAt{played.row, played.column < columns ? played.column : columns - 1};
        EXPECT_EQ(shownAt.row, expected.row);
        EXPECT_EQ(shownAt.column, expected.column);
        EXPECT_EQ(cursor.row, played.row) << "the encoder knows where it left the cursor";
        EXPECT_EQ(cursor.column, played.column);
    }
}

TEST(VtEncoder, TooLittleRoomIsReportedNotOverrun) {
    Screen shown;
    Screen wanted = frame(18, {{40, 12}}, status1);
    // The encoder is told of 64 bytes; the 16 behind them are a guard, filled with a byte that no
    // wanted cell holds. The ground row's 60 characters and the poles and figure cannot fit.
    char out[64 + 16];
    for (char& c : out) c = '\x7f';
    CursorPlace cursor{0, 0};
    EXPECT_EQ(encodeScreenChanges(shown.cells.data(), wanted.cells.data(), stride, columns, lines, cursor, {20, 0},
                                  out, 64),
              -1);
    for (int i = 64; i < int(sizeof out); ++i) EXPECT_EQ(out[i], '\x7f') << "byte " << i << " written";
}

TEST(VtEncoder, AWholeScreenFitsTheStatedBound) {
    // Every cell different, each row's last cell written (the pending wrap
    // before every new row), the cursor far from its target.
    Screen shown;
    Screen wanted;
    for (int r = 0; r < lines; ++r)
        for (int c = 0; c < columns; ++c) wanted.at(r, c) = char('a' + (r + c) % 26);
    // 21 * 72 + 12 = 1,524 bytes for 1,260 cells. This is enough where every cell is written; a
    // change that steps over erased cells can need more, which screenChangesMaxBytes allows for.
    char out[lines * (columns + 12) + 12];
    // Starts in the pending wrap of the last line, where play rejects both a line feed and a
    // character as scrolling.
    CursorPlace cursor{lines - 1, columns};
    const int n = encodeScreenChanges(shown.cells.data(), wanted.cells.data(), stride, columns, lines, cursor,
                                      {10, 30}, out, int(sizeof out));
    ASSERT_GE(n, 0);
    Screen terminal = shown;
    CursorPlace played{lines - 1, columns};
    ASSERT_EQ(play(terminal, played, std::string(out, size_t(n))), "");
    for (int r = 0; r < lines; ++r) EXPECT_EQ(terminal.row(r), wanted.row(r));
}

}  // namespace
