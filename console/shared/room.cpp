/*
 * Compares sizes and formats a notice into the caller's buffer, keeping no state between calls.
 */
#include "console/shared/room.h"

#include <cstdio>

bool hasRoom(int haveColumns, int haveLines, int columns, int lines) {
    if (haveColumns <= 0 || haveLines <= 0) return true;
    return haveColumns >= columns && haveLines >= lines;
}

int roomNotice(char* text, int capacity, int columns, int lines, int haveColumns) {
    if (capacity <= 0) return 0;
    int length =
        std::snprintf(text, static_cast<size_t>(capacity), "Make the terminal at least %dx%d to play.",
                      columns, lines);
    if (length < 0) length = 0;
    // snprintf returns the uncut length: for 60x21 that is 41, which becomes 19 when capacity is
    // 20.
    if (length > capacity - 1) length = capacity - 1;
    // A negative width counts as 0, so the index below stays valid.
    if (length > haveColumns) length = haveColumns < 0 ? 0 : haveColumns;
    text[length] = '\0';
    return length;
}
