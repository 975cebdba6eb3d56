#include "console/vt/vt_encoder.h"

namespace {

int digitCount(int n) {
    int count = 1;
    while (n >= 10) {
        n /= 10;
        ++count;
    }
    return count;
}

// The output being built: bytes are dropped once it is full, and the
// caller sees the overflow at the end.
struct Output {
    char* bytes;
    int capacity;
    int length;

    void put(char c) {
        if (length < capacity) bytes[length] = c;
        ++length;
    }
    void putNumber(int n) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = char('0' + n % 10);
            n /= 10;
        } while (n > 0);
        while (count > 0) put(digits[--count]);
    }
    // ESC [ n final, with n left out when it is 1.
    void putMove(int n, char final) {
        put('\x1b');
        put('[');
        if (n != 1) putNumber(n);
        put(final);
    }
};

int moveCost(int n) { return n == 1 ? 3 : 3 + digitCount(n); }

// ESC [ H, ESC [ row H or ESC [ row ; column H, one-based.
int addressCost(int row, int column) {
    if (column == 0) return row == 0 ? 3 : 3 + digitCount(row + 1);
    return 4 + digitCount(row + 1) + digitCount(column + 1);
}

void putAddress(Output& out, int row, int column) {
    out.put('\x1b');
    out.put('[');
    if (row != 0 || column != 0) out.putNumber(row + 1);
    if (column != 0) {
        out.put(';');
        out.putNumber(column + 1);
    }
    out.put('H');
}

// How to move along one row from column from to column to.
enum class Along { stay, rewrite, forward, back, backspaces };

struct AlongChoice {
    Along how;
    int cost;
};

// Cells that hold something can be written again as they are; an erased
// cell cannot, as writing a space over it is not the same (a terminal
// copies or reports a written space but not an erased cell).
bool canRewrite(const char* wantedRow, int from, int to) {
    for (int c = from; c < to; ++c)
        if (wantedRow[c] == erasedCell) return false;
    return true;
}

AlongChoice chooseAlong(int from, int to, const char* wantedRow) {
    if (to == from) return {Along::stay, 0};
    if (to > from) {
        const int rewrite = to - from;
        const int forward = moveCost(to - from);
        if (rewrite <= forward && canRewrite(wantedRow, from, to)) return {Along::rewrite, rewrite};
        return {Along::forward, forward};
    }
    const int backspaces = from - to;
    const int back = moveCost(from - to);
    return backspaces <= back ? AlongChoice{Along::backspaces, backspaces} : AlongChoice{Along::back, back};
}

// Writing again the cells the cursor passes over, which already show what
// they should (or have just been written with it): wantedRow is the row the
// cursor is on.
void putAlong(Output& out, AlongChoice choice, int from, int to, const char* wantedRow) {
    switch (choice.how) {
    case Along::stay:
        break;
    case Along::rewrite:
        for (int c = from; c < to; ++c) out.put(wantedRow[c]);
        break;
    case Along::forward:
        out.putMove(to - from, 'C');
        break;
    case Along::back:
        out.putMove(from - to, 'D');
        break;
    case Along::backspaces:
        for (int i = 0; i < from - to; ++i) out.put('\b');
        break;
    }
}

// Moves the cursor from cursor to (row, column), column inside the screen,
// by the cheapest of the ways there.
void moveTo(Output& out, CursorPlace& cursor, int row, int column, int columns, const char* wanted,
            int stride) {
    if (cursor.row == row && cursor.column == column) return;
    const char* wantedRow = wanted + row * stride;
    // From the pending wrap the column is only sure after a carriage return
    // or an absolute address.
    const bool columnKnown = cursor.column < columns;

    enum class Way { address, along, returnAlong, vertical, lineFeeds };
    Way best = Way::address;
    int bestCost = addressCost(row, column);

    const AlongChoice fromHere = columnKnown ? chooseAlong(cursor.column, column, wantedRow) : AlongChoice{};
    const AlongChoice fromStart = chooseAlong(0, column, wantedRow);
    const int rowsDown = row - cursor.row;
    const int rowsUp = cursor.row - row;
    const int verticalCost = rowsDown > 0 ? moveCost(rowsDown) : rowsUp > 0 ? moveCost(rowsUp) : 0;

    auto consider = [&](Way way, int cost) {
        if (cost < bestCost) {
            best = way;
            bestCost = cost;
        }
    };
    if (rowsDown == 0) {
        if (columnKnown) consider(Way::along, fromHere.cost);
        // On a screen one column wide the pending wrap is in column 0, and
        // a carriage return from there does not move the cursor, which some
        // terminals (libvterm's) take as leaving the pending wrap in force:
        // the next character would go to the next line. An address leaves
        // it on every terminal.
        if (columnKnown || columns > 1) consider(Way::returnAlong, 1 + fromStart.cost);
    } else {
        if (columnKnown) consider(Way::vertical, verticalCost + fromHere.cost);
        if (rowsDown > 0) consider(Way::lineFeeds, rowsDown + fromStart.cost);
    }

    switch (best) {
    case Way::address:
        putAddress(out, row, column);
        break;
    case Way::along:
        putAlong(out, fromHere, cursor.column, column, wantedRow);
        break;
    case Way::returnAlong:
        out.put('\r');
        putAlong(out, fromStart, 0, column, wantedRow);
        break;
    case Way::vertical:
        if (rowsDown > 0) out.putMove(rowsDown, 'B');
        else out.putMove(rowsUp, 'A');
        putAlong(out, fromHere, cursor.column, column, wantedRow);
        break;
    case Way::lineFeeds:
        for (int i = 0; i < rowsDown; ++i) out.put('\n');
        putAlong(out, fromStart, 0, column, wantedRow);
        break;
    }
    cursor = {row, column};
}

}  // namespace

int encodeScreenChanges(const char* shown, const char* wanted, int stride, int columns, int lines,
                        CursorPlace& cursor, CursorPlace target, char* out, int capacity) {
    Output output{out, capacity, 0};
    for (int row = 0; row < lines; ++row) {
        const char* shownRow = shown + row * stride;
        const char* wantedRow = wanted + row * stride;
        for (int column = 0; column < columns; ++column) {
            if (shownRow[column] == wantedRow[column]) continue;
            moveTo(output, cursor, row, column, columns, wanted, stride);
            output.put(wantedRow[column] == erasedCell ? ' ' : wantedRow[column]);
            cursor.column = column + 1;  // the pending wrap after the last column
        }
    }
    if (target.column >= columns) {
        // Already there when the last cell written was that one.
        if (!(cursor.row == target.row && cursor.column == columns))
            moveTo(output, cursor, target.row, columns - 1, columns, wanted, stride);
    } else {
        moveTo(output, cursor, target.row, target.column, columns, wanted, stride);
    }
    return output.length <= capacity ? output.length : -1;
}
