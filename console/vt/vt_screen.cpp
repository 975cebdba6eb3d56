#include "console/vt/vt_screen.h"

#include <cstring>

#include "console/vt/vt_encoder.h"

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

// Bytes waiting for the next write. The first pendingEnd of them have been
// handed to a write, and the first outputSent of those taken: the rest of
// them are pending. Behind them only the plain stream is added meanwhile.
char output[outputSize];
int outputLength = 0;
int pendingEnd = 0;
int outputSent = 0;
// In the plain stream: where the last cursor home or clear not yet handed
// to a write starts in the output, and its length (-1: none).
int lastHomeAt = -1;
int lastHomeLength = 0;
// Output was dropped that the screen needs (the model's changes behind
// pending bytes, or a plain stream longer than the output holds): nothing
// more is added, and the next flush draws the screen whole.
bool dropped = false;

// ASCII CAN: ends any escape sequence that dropped bytes cut short.
constexpr char cancel = '\x18';

bool sizeModellable() {
    return isTerminal && realColumns > 0 && realLines > 0 && realColumns <= screenMaxColumns &&
           realLines <= screenMaxLines;
}

bool isPending() { return outputSent < pendingEnd; }

// Writes what the output takes of the pending bytes; once they have all
// gone, what was added behind them moves up.
void writePending() {
    outputSent += writeToTerminal(output + outputSent, pendingEnd - outputSent);
    if (isPending()) return;
    const int rest = outputLength - pendingEnd;
    std::memmove(output, output + pendingEnd, size_t(rest));
    outputLength = rest;
    if (lastHomeAt >= 0) lastHomeAt -= pendingEnd;
    pendingEnd = outputSent = 0;
}

// Hands all of the output to a write.
void writeOutput() {
    if (outputLength == 0 || isPending()) return;
    pendingEnd = outputLength;
    lastHomeAt = -1;
    writePending();
}

// Drops whatever waits, pending bytes too: the next write starts by
// cancelling the escape sequence they may have cut.
void abandonOutput() {
    const bool cut = isPending();
    outputLength = pendingEnd = outputSent = 0;
    lastHomeAt = -1;
    if (cut) output[outputLength++] = cancel;
}

void appendRaw(const char* bytes, int length) {
    if (dropped) return;
    if (length > outputSize - outputLength) {
        // Only a plain stream long without a flush comes here: what waits
        // goes to the output now. Output that is not a terminal takes it
        // all, waiting if it must; where a terminal leaves some of it
        // pending and there is no room behind it, the rest is dropped, and
        // the screen drawn whole from the screen log.
        if (isPending()) writePending();
        writeOutput();
        if (length > outputSize - outputLength) {
            if (isTerminal) {
                outputLength = pendingEnd;
                lastHomeAt = -1;
                dropped = true;
                return;
            }
            for (int sent = 0; sent < length;) sent += writeToTerminal(bytes + sent, length - sent);
            return;
        }
    }
    std::memcpy(output + outputLength, bytes, static_cast<size_t>(length));
    outputLength += length;
}

// A cursor home or a clear in the plain stream. On a terminal the model
// cannot hold at all (of unknown size, or larger than the grids), frames
// the terminal has had no time for are not queued: of what waits unsent,
// the frame before this one (with what was written after it, the status
// line) stays, drawn on an erased screen, and anything older is dropped.
// So never more than two frames wait, and a terminal that keeps up gets
// the plain stream exactly as written. (A terminal the model holds sends
// the plain stream only from output that scrolls until the next clear: it
// stays exact, and only a stream longer than the output holds is dropped.)
void appendPlainHome(const char* sequence, int length) {
    if (isTerminal && !sizeModellable() && !dropped && lastHomeAt > pendingEnd) {
        const int from = lastHomeAt + lastHomeLength;
        const int kept = outputLength - from;
        const int eraseLength = int(sizeof vtHomeAndErase) - 1;
        std::memmove(output + pendingEnd + eraseLength, output + from, size_t(kept));
        std::memcpy(output + pendingEnd, vtHomeAndErase, size_t(eraseLength));
        outputLength = pendingEnd + eraseLength + kept;
    }
    const int at = outputLength;
    appendRaw(sequence, length);
    lastHomeAt = dropped ? -1 : at;
    lastHomeLength = length;
}

void appendToLog(const char* text, int length) {
    const int room = screenLogSize - screenLogLength;
    const int kept = length < room ? length : room;
    std::memcpy(screenLog + screenLogLength, text, static_cast<size_t>(kept));
    screenLogLength += kept;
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

// The terminal is erased next: the home and erase is appended, and what it
// shows is a blank screen with the cursor at the top left.
void eraseShown() {
    appendRaw(vtHomeAndErase, int(sizeof vtHomeAndErase) - 1);
    for (int row = 0; row < lines; ++row) std::memset(shown + row * stride, erasedCell, size_t(columns));
    shownCursor = {0, 0};
    shownKnown = true;
}

// Appends the bytes that bring the terminal to the wanted screen. Behind
// pending bytes nothing is encoded, and what the terminal shows stays as
// it was.
void encodeChanges() {
    if (isPending() || dropped) {
        dropped = true;
        return;
    }
    if (!shownKnown) eraseShown();
    CursorPlace cursor = shownCursor;
    int n = encodeScreenChanges(shown, wanted, stride, columns, lines, cursor, wantedCursor,
                                output + outputLength, outputSize - outputLength);
    if (n < 0) {
        // Only after a long plain stream not yet sent: that is dropped, and
        // the screen drawn whole, for which there is always room.
        static_assert(outputSize >= wholeScreenBytes);
        outputLength = 0;
        lastHomeAt = -1;
        eraseShown();
        cursor = shownCursor;
        n = encodeScreenChanges(shown, wanted, stride, columns, lines, cursor, wantedCursor,
                                output + outputLength, outputSize - outputLength);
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
    dropped = false;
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
    outputLength = pendingEnd = outputSent = 0;
    lastHomeAt = -1;
    dropped = false;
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
    appendPlainHome(vtHomeAndErase, int(sizeof vtHomeAndErase) - 1);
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
    appendPlainHome(vtHome, int(sizeof vtHome) - 1);
}

void screenLost() {
    lost = true;
    if (isPending()) abandonOutput();
}

void screenNotice(const char* text, int length) {
    shownKnown = false;
    // A notice is never held back: bytes still pending give way to it, and
    // the screen is drawn whole once it has gone.
    if (isPending() || outputLength + length + int(sizeof vtHomeAndErase) > outputSize) {
        abandonOutput();
        dropped = true;
    }
    const int eraseLength = int(sizeof vtHomeAndErase) - 1;
    if (length > outputSize - outputLength - eraseLength) length = outputSize - outputLength - eraseLength;
    std::memcpy(output + outputLength, vtHomeAndErase, size_t(eraseLength));
    std::memcpy(output + outputLength + eraseLength, text, size_t(length));
    outputLength += eraseLength + length;
    writeOutput();
}

int screenFlush(const char* after, int afterLength) {
    if (!screenWritePending()) return 0;
    if (lost || dropped) repaint();
    if (modelled) encodeChanges();
    if (outputLength == 0) return 0;
    if (afterLength > 0) appendRaw(after, afterLength);
    const int length = outputLength;
    writeOutput();
    return length;
}

bool screenPending() { return isPending(); }

bool screenWritePending() {
    if (isPending()) writePending();
    return !isPending();
}
