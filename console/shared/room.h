// Whether the console has room for the game, and the notice shown while it
// has not. Every platform decides this the same way; only measuring the
// console and waiting for it to grow are the platform's own.
#pragma once

// True when a console of haveColumns by haveLines has room for columns by
// lines. A size of 0 or less is one that could not be known: it counts as
// large enough, so a console that cannot be measured never stops the game.
bool hasRoom(int haveColumns, int haveLines, int columns, int lines);

// Writes the notice that asks for columns by lines ("Make the terminal at
// least 60x21 to play." for 60 and 21) into text, cut to haveColumns
// characters so that it never wraps, and to capacity - 1 so that it always
// ends with a NUL. Returns the number of characters written.
int roomNotice(char* text, int capacity, int columns, int lines, int haveColumns);
