#include "console/vt_screen.h"

#include <cstring>

#include "console/vt_encoder.h"

namespace {

constexpr int stride = screenMaxColumns;
constexpr int cellCount = screenMaxColumns * screenMaxLines;

// Room for a whole screen of the largest size after a plain stream that
// had filled it almost up, so that a flush is always one write.
constexpr int wholeScreenBytes =
    screenChangesMaxBytes(screenMaxColumns, screenMaxLines) + int(sizeof vtHomeAndErase);
constexpr int outputSize = wholeScreenBytes + 8192;

bool isTerminal = false;
int realColumns = 0;
int realLines = 0;

// True while the wanted screen is modelled in the grid; false while the
// output goes out as the plain stream.
bool modelled = false;

// The size of both grids while modelled.
int columns = 0;
int lines = 0;

char wanted[cellCount];
CursorPlace wantedCursor{0, 0};

// What the terminal shows; unknown until a whole screen has been sent.
char shown[cellCount];
bool shownKnown = false;
CursorPlace shownCursor{0, 0};

// The terminal's content is no longer known: the next home is a clear and
// the next flush before it a repaint.
bool lost = false;

// Everything written since the last clear or cursor home.
char screenLog[screenLogSize];
int screenLogLength = 0;

// Bytes waiting for the next write.
char output[outputSize];
int outputLength = 0;

void writeOutput() {
    if (outputLength == 0) return;
    const int length = outputLength;
    outputLength = 0;
    writeToTerminal(output, length);
}

void appendRaw(const char* bytes, int length) {
    if (length > outputSize - outputLength) writeOutput();
    if (length > outputSize) {
        writeToTerminal(bytes, length);
        return;
    }
    std::memcpy(output + outputLength, bytes, static_cast<size_t>(length));
    outputLength += length;
}

void appendToLog(const char* text, int length) {
    const int room = screenLogSize - screenLogLength;
    const int kept = length < room ? length : room;
    std::memcpy(screenLog + screenLogLength, text, static_cast<size_t>(kept));
    screenLogLength += kept;
}

bool sizeModellable() {
    return isTerminal && realColumns > 0 && realLines > 0 && realColumns <= screenMaxColumns &&
           realLines <= screenMaxLines;
}

void blankWanted() {
    for (int row = 0; row < lines; ++row) std::memset(wanted + row * stride, erasedCell, size_t(columns));
    wantedCursor = {0, 0};
}

// Plays one byte of the game's output onto the wanted screen, as the
// terminal plays it. False when the grid cannot follow: the byte would
// scroll the screen, or is neither printable nor "\n".
bool play(char c) {
    if (c == '\n') {
        if (wantedCursor.row + 1 >= lines) return false;
        wantedCursor = {wantedCursor.row + 1, 0};
        return true;
    }
    if (c < ' ' || c > '~') return false;
    if (wantedCursor.column >= columns) {  // the pending wrap
        if (wantedCursor.row + 1 >= lines) return false;
        wantedCursor = {wantedCursor.row + 1, 0};
    }
    wanted[wantedCursor.row * stride + wantedCursor.column] = c;
    ++wantedCursor.column;
    return true;
}

// Modelled from a blank screen at the terminal's size, when it can be.
bool startModel() {
    modelled = sizeModellable();
    if (!modelled) return false;
    columns = realColumns;
    lines = realLines;
    blankWanted();
    shownKnown = false;
    return true;
}

// The wanted screen drawn from the log on a blank screen; false, and the
// plain stream, when the grid cannot hold it.
bool modelFromLog() {
    if (!startModel()) return false;
    for (int i = 0; i < screenLogLength; ++i)
        if (!play(screenLog[i])) {
            modelled = false;
            return false;
        }
    return true;
}

// Appends the bytes that bring the terminal to the wanted screen.
void encodeChanges() {
    if (!shownKnown) {
        appendRaw(vtHomeAndErase, int(sizeof vtHomeAndErase) - 1);
        for (int row = 0; row < lines; ++row) std::memset(shown + row * stride, erasedCell, size_t(columns));
        shownCursor = {0, 0};
        shownKnown = true;
    }
    CursorPlace cursor = shownCursor;
    int n = encodeScreenChanges(shown, wanted, stride, columns, lines, cursor, wantedCursor,
                                output + outputLength, outputSize - outputLength);
    if (n < 0) {
        // Only after a long plain stream: that goes first, and then there is
        // room for any change of any screen, so this cannot fail.
        static_assert(outputSize >= screenChangesMaxBytes(screenMaxColumns, screenMaxLines));
        writeOutput();
        cursor = shownCursor;
        n = encodeScreenChanges(shown, wanted, stride, columns, lines, cursor, wantedCursor, output,
                                outputSize);
    }
    outputLength += n;
    shownCursor = cursor;
    for (int row = 0; row < lines; ++row)
        std::memcpy(shown + row * stride, wanted + row * stride, size_t(columns));
}

// The grid cannot follow from here: the terminal is brought to the wanted
// screen, and what follows goes out as it comes.
void leaveModel() {
    const bool pendingWrap = wantedCursor.column >= columns;
    encodeChanges();
    modelled = false;
    shownKnown = false;
    // The cursor stands on the last column, written but not yet wrapped:
    // write that cell again to be in the very same state.
    if (pendingWrap) {
        if (!(shownCursor.row == wantedCursor.row && shownCursor.column >= columns))
            appendRaw(&wanted[wantedCursor.row * stride + columns - 1], 1);
    }
}

void repaint() {
    lost = false;
    if (!modelFromLog()) {
        appendRaw(vtHomeAndErase, int(sizeof vtHomeAndErase) - 1);
        appendRaw(screenLog, screenLogLength);
    }
}

}  // namespace

void screenOpen(bool terminal, int columnsNow, int linesNow) {
    isTerminal = terminal;
    realColumns = columnsNow;
    realLines = linesNow;
    lost = false;
    screenLogLength = 0;
    outputLength = 0;
    modelled = false;
    startModel();
}

void screenResize(int columnsNow, int linesNow) {
    if (columnsNow == realColumns && linesNow == realLines) return;
    realColumns = columnsNow;
    realLines = linesNow;
    if (modelled) {
        // Played again at the new size, while it lasts; drawn whole once
        // the screen is repainted.
        shownKnown = false;
        modelFromLog();
    }
    lost = true;
}

void screenWrite(const char* text, int length) {
    if (length <= 0) return;
    appendToLog(text, length);
    int i = 0;
    if (modelled) {
        while (i < length && play(text[i])) ++i;
        if (i == length) return;
        leaveModel();
    }
    appendRaw(text + i, length - i);
}

void screenClear() {
    lost = false;
    // What was written before still reaches the terminal, in order, as it
    // would in the plain stream: the last status line of a run goes out
    // with the game-over screen.
    if (modelled && shownKnown) encodeChanges();
    screenLogLength = 0;
    if (startModel()) return;
    appendRaw(vtHomeAndErase, int(sizeof vtHomeAndErase) - 1);
}

void screenHome() {
    if (lost) {
        screenClear();
        return;
    }
    screenLogLength = 0;
    if (modelled) {
        wantedCursor = {0, 0};
        return;
    }
    appendRaw(vtHome, int(sizeof vtHome) - 1);
}

void screenLost() { lost = true; }

void screenNotice(const char* text, int length) {
    shownKnown = false;
    appendRaw(vtHomeAndErase, int(sizeof vtHomeAndErase) - 1);
    appendRaw(text, length);
    writeOutput();
}

int screenFlush(const char* after, int afterLength) {
    if (lost) repaint();
    if (modelled) encodeChanges();
    if (outputLength == 0) return 0;
    if (afterLength > 0) appendRaw(after, afterLength);
    const int length = outputLength;
    writeOutput();
    return length;
}
