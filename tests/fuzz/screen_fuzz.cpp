// The screen encoder and the screen model, judged by libvterm, a terminal
// emulator written by others.
//
// Half the inputs are a pair of screens of any size from 1 by 1 to the
// model's largest (the game's 60 by 21 and a few common sizes more often),
// of printable characters and erased cells. The terminal is brought to the
// first screen, the encoder's change to the second is played onto it, and
// every cell must then hold the second screen's character (a written
// space where the second screen has an erased cell the first had written:
// the encoder cannot erase), with the cursor at its target. The change is
// never longer than the bound its header states, nor, where the encoder
// need not erase anything, than a full redraw of the second screen done
// the simple way; and it never writes past the room it is given.
//
// The other half drive the screen model as the console does: text with
// line breaks (sometimes more than the screen holds, which falls back to
// the plain stream), cursor home, clear, flush, resize, a lost screen and
// the size notice, each followed by the repaint the console does. One
// emulator gets what the model sends, a second one the plain stream the
// game wrote (every clear, home and byte as it came); after every flush
// both must show the same cells, erased cells told from written spaces,
// and the cursor in the same place.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "console/vt/vt_encoder.h"
#include "console/vt/vt_screen.h"
#include "tests/support/vterm_terminal.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "screen fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

using testsupport::VtermTerminal;
using testsupport::cursorAddress;
using testsupport::visible;

// The game's own size, some common ones, and sizes the game refuses to play
// in (too narrow, too short, one column or one line), which the encoder
// still draws the size notice in.
constexpr int commonSizes[][2] = {{60, 21}, {80, 24}, {240, 100}, {61, 22}, {59, 21}, {60, 20},
                                  {1, 1},   {1, 21},  {1, 100},   {2, 3},   {240, 1}, {30, 10}};

void pickSize(FuzzedDataProvider& data, int& columns, int& lines) {
    if (data.ConsumeBool()) {
        const auto& size = commonSizes[data.ConsumeIntegralInRange<size_t>(0, std::size(commonSizes) - 1)];
        columns = size[0];
        lines = size[1];
    } else {
        columns = data.ConsumeIntegralInRange(1, screenMaxColumns);
        lines = data.ConsumeIntegralInRange(1, screenMaxLines);
    }
}

// ---------------------------------------------------------------- the encoder

// A full redraw of wanted, the simple way: erase, then each row's runs of
// written cells, the first addressed and the others reached with ESC [ n C
// over the erased cells between, and the cursor addressed at the end.
size_t fullRedrawLength(const std::vector<char>& wanted, int stride, int columns, int lines,
                        CursorPlace target) {
    size_t length = sizeof vtHomeAndErase - 1;
    for (int r = 0; r < lines; ++r) {
        int end = -1;  // where the cursor stands after the last run, -1 before the first
        for (int c = 0; c < columns; ++c) {
            if (wanted[size_t(r * stride + c)] == erasedCell) continue;
            if (c != end) {
                length += end < 0 ? cursorAddress(r, c).size() : 3 + std::to_string(c - end).size();
            }
            ++length;
            end = c + 1;
        }
    }
    return length + cursorAddress(target.row, target.column < columns ? target.column : columns - 1).size();
}

void fuzzEncoder(FuzzedDataProvider& data) {
    int columns = 0;
    int lines = 0;
    pickSize(data, columns, lines);
    const int stride = data.ConsumeBool() ? columns : columns + data.ConsumeIntegralInRange(1, 16);
    std::mt19937 random(data.ConsumeIntegral<std::uint32_t>());

    // The first screen: erased cells with a chance of erasedShare in 8, the
    // others from an alphabet of alphabet characters from first (a small
    // one makes cells equal by chance).
    const int erasedShare = data.ConsumeIntegralInRange(0, 8);
    const int alphabet = data.ConsumeIntegralInRange(1, 95);
    const int first = data.ConsumeIntegralInRange(0, 95 - alphabet);
    auto randomCell = [&]() -> char {
        if (int(random() % 8) < erasedShare) return erasedCell;
        return char(' ' + first + int(random() % unsigned(alphabet)));
    };
    // Beyond the columns, the stride's spare cells hold bytes the encoder
    // must never look at.
    std::vector<char> shown(size_t(stride * lines), '\x7f');
    for (int r = 0; r < lines; ++r)
        for (int c = 0; c < columns; ++c) shown[size_t(r * stride + c)] = randomCell();

    // The second: each cell changed with a chance of changeShare in 16,
    // then cells set one by one.
    std::vector<char> wanted = shown;
    const int changeShare = data.ConsumeIntegralInRange(0, 16);
    for (int r = 0; r < lines; ++r)
        for (int c = 0; c < columns; ++c)
            if (int(random() % 16) < changeShare) wanted[size_t(r * stride + c)] = randomCell();
    const int edits = data.ConsumeIntegralInRange(0, 64);
    for (int i = 0; i < edits && data.remaining_bytes() > 0; ++i) {
        const int r = data.ConsumeIntegralInRange(0, lines - 1);
        const int c = data.ConsumeIntegralInRange(0, columns - 1);
        const char value = data.ConsumeIntegralInRange<char>(31, '~');
        wanted[size_t(r * stride + c)] = value == 31 ? erasedCell : value;
    }

    // Where the cursor stands, the pending wrap included when the last cell
    // of its row is written; and where it is wanted.
    CursorPlace from{data.ConsumeIntegralInRange(0, lines - 1), data.ConsumeIntegralInRange(0, columns)};
    if (from.column == columns && shown[size_t(from.row * stride + columns - 1)] == erasedCell)
        from.column = columns - 1;
    const CursorPlace target{data.ConsumeIntegralInRange(0, lines - 1), data.ConsumeIntegralInRange(0, columns)};

    const int bound = screenChangesMaxBytes(columns, lines);
    std::vector<char> out(static_cast<size_t>(bound));
    CursorPlace cursor = from;
    const int n = encodeScreenChanges(shown.data(), wanted.data(), stride, columns, lines, cursor, target,
                                      out.data(), bound);
    const std::string where = std::to_string(columns) + "x" + std::to_string(lines) + ", from row " +
                              std::to_string(from.row) + " column " + std::to_string(from.column) +
                              " to row " + std::to_string(target.row) + " column " +
                              std::to_string(target.column);
    if (n < 0) fail(where + ": more than the stated bound of " + std::to_string(bound) + " bytes");
    const std::string bytes(out.data(), size_t(n));

    // The terminal showing the first screen, its cursor in place.
    VtermTerminal terminal(lines, columns);
    terminal.show(shown.data(), stride, from);
    terminal.feed(bytes);

    bool eraseNeeded = false;
    for (int r = 0; r < lines; ++r)
        for (int c = 0; c < columns; ++c) {
            const char want = wanted[size_t(r * stride + c)];
            const char had = shown[size_t(r * stride + c)];
            if (want == erasedCell && had != erasedCell) eraseNeeded = true;
            const std::uint32_t expected =
                want != erasedCell ? std::uint32_t(want) : had != erasedCell ? std::uint32_t(' ') : 0;
            if (terminal.cell(r, c) != expected)
                fail(where + ": row " + std::to_string(r) + ", column " + std::to_string(c) + " shows " +
                     std::to_string(terminal.cell(r, c)) + ", wanted " + std::to_string(expected) +
                     "; the row shows \"" + terminal.row(r) + "\" ('.' erased) after \"" + visible(bytes) +
                     "\"");
        }
    const VTermPos at = terminal.cursor();
    const int wantedColumn = target.column < columns ? target.column : columns - 1;
    if (at.row != target.row || at.col != wantedColumn)
        fail(where + ": the cursor at row " + std::to_string(at.row) + " column " + std::to_string(at.col) +
             " after \"" + visible(bytes) + "\"");
    if (cursor.row != target.row || (cursor.column < columns ? cursor.column : columns - 1) != wantedColumn)
        fail(where + ": the encoder says it left the cursor at row " + std::to_string(cursor.row) + " column " +
             std::to_string(cursor.column));

    if (!eraseNeeded) {
        const size_t redraw = fullRedrawLength(wanted, stride, columns, lines, target);
        if (size_t(n) > redraw)
            fail(where + ": " + std::to_string(n) + " bytes, a full redraw takes " + std::to_string(redraw));
    }

    // Exactly the room it needs is enough, and one byte less is reported
    // without a byte written past it (the buffers are exactly that long).
    std::vector<char> exact(static_cast<size_t>(n));
    cursor = from;
    if (encodeScreenChanges(shown.data(), wanted.data(), stride, columns, lines, cursor, target, exact.data(),
                            n) != n ||
        std::string(exact.data(), exact.size()) != bytes)
        fail(where + ": different bytes with exactly the room they need");
    if (n > 0) {
        std::vector<char> short1(static_cast<size_t>(n - 1));
        cursor = from;
        if (encodeScreenChanges(shown.data(), wanted.data(), stride, columns, lines, cursor, target,
                                short1.data(), n - 1) != -1)
            fail(where + ": too little room not reported");
    }
}

// ---------------------------------------------------------------- the screen model

struct Model {
    VtermTerminal* diffing;
    VtermTerminal* plain;
    std::string plainOutput;  // the plain stream not yet sent
    std::string plainLog;     // written since the last clear or home
    std::string sent;         // the model's bytes of the last flush
};

Model* model = nullptr;

void sendPlain() {
    model->plain->feed(model->plainOutput);
    model->plainOutput.clear();
}

void compare(const std::string& step) {
    const VtermTerminal& a = *model->diffing;
    const VtermTerminal& b = *model->plain;
    for (int r = 0; r < a.lines(); ++r)
        for (int c = 0; c < a.columns(); ++c)
            if (a.cell(r, c) != b.cell(r, c))
                fail(step + ", " + std::to_string(a.columns()) + "x" + std::to_string(a.lines()) + ": row " +
                     std::to_string(r) + ", column " + std::to_string(c) + ": the model shows \"" + a.row(r) +
                     "\", the plain stream \"" + b.row(r) + "\" ('.' erased); the model sent \"" +
                     visible(model->sent) + "\"");
    const VTermPos ca = a.cursor();
    const VTermPos cb = b.cursor();
    if (ca.row != cb.row || ca.col != cb.col)
        fail(step + ": the cursor at row " + std::to_string(ca.row) + " column " + std::to_string(ca.col) +
             ", in the plain stream at row " + std::to_string(cb.row) + " column " + std::to_string(cb.col));
}

void flushBoth(const std::string& step) {
    model->sent.clear();
    screenFlush();
    sendPlain();
    compare(step);
}

void write(const std::string& text) {
    screenWrite(text.data(), int(text.size()));
    model->plainOutput += text;
    model->plainLog += text;
    if (model->plainLog.size() > size_t(screenLogSize)) model->plainLog.resize(size_t(screenLogSize));
}

// The console's repaint after a resize, a stop or a notice: the last screen
// again on a blank one.
void repaint(int columns, int lines) {
    screenResize(columns, lines);
    screenLost();
    model->sent.clear();
    screenFlush();
    model->plainOutput += vtHomeAndErase;
    model->plainOutput += model->plainLog;
    sendPlain();
}

// Text as the game writes it: lines of printable characters, most of them
// no longer than the screen is wide, with line breaks between.
std::string someText(FuzzedDataProvider& data, std::mt19937& random, int columns, int lines) {
    std::string text;
    const int rows = data.ConsumeIntegralInRange(1, lines + 2);
    const int alphabet = data.ConsumeIntegralInRange(1, 95);
    const bool fitting = data.ConsumeProbability<float>() < 0.8f;
    for (int r = 0; r < rows; ++r) {
        if (r > 0) text += '\n';
        const int length = data.ConsumeIntegralInRange(0, fitting ? columns : 2 * columns + 1);
        for (int c = 0; c < length; ++c) text += char(' ' + int(random() % unsigned(alphabet)));
    }
    return text;
}

void fuzzModel(FuzzedDataProvider& data) {
    int columns = 0;
    int lines = 0;
    pickSize(data, columns, lines);
    std::mt19937 random(data.ConsumeIntegral<std::uint32_t>());
    VtermTerminal diffing(lines, columns);
    VtermTerminal plain(lines, columns);
    Model state{&diffing, &plain, "", "", ""};
    model = &state;

    screenOpen(true, columns, lines);
    // The game starts with a clear.
    screenClear();
    state.plainOutput += vtHomeAndErase;
    for (int step = 0; step < 24 && data.remaining_bytes() > 0; ++step) {
        const std::string name = "step " + std::to_string(step);
        switch (data.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1:
            write(someText(data, random, columns, lines));
            break;
        case 2:
            screenHome();
            state.plainOutput += vtHome;
            state.plainLog.clear();
            break;
        case 3:
            screenClear();
            state.plainOutput += vtHomeAndErase;
            state.plainLog.clear();
            break;
        case 4:
            flushBoth(name + " (flush)");
            break;
        case 5:
            pickSize(data, columns, lines);
            diffing.resize(lines, columns);
            plain.resize(lines, columns);
            repaint(columns, lines);
            compare(name + " (resize)");
            break;
        case 6:
            repaint(columns, lines);
            compare(name + " (repaint)");
            break;
        case 7: {
            const std::string notice = "Make the terminal at least 60x21 to play.";
            const int length = int(notice.size()) < columns ? int(notice.size()) : columns;
            state.sent.clear();
            screenNotice(notice.data(), length);
            state.plainOutput += vtHomeAndErase + notice.substr(0, size_t(length));
            sendPlain();
            compare(name + " (notice)");
            repaint(columns, lines);
            compare(name + " (repaint after the notice)");
            break;
        }
        }
    }
    flushBoth("the last flush");
    model = nullptr;
}

}  // namespace

int writeToTerminal(const char* bytes, int length) {
    if (length <= 0) fail("an empty write");
    model->sent.append(bytes, size_t(length));
    model->diffing->feed(std::string(bytes, size_t(length)));
    return length;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    if (data.ConsumeBool()) fuzzEncoder(data);
    else fuzzModel(data);
    return 0;
}
