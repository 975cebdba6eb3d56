// The console operations the game relies on, and nothing else from its
// surroundings. Each platform has one implementation file of this header,
// chosen by the build; the random numbers are the same on every platform.
//
// Output is buffered and sent when the program sleeps or waits for a key,
// in one write where the platform allows. A console that the last output
// has not yet reached (a slow terminal, a page still drawing) may hold a
// flush back: what changed then goes with a later one, so the screen shows
// the latest picture a little late rather than every one in turn.
#pragma once

// Puts the console into game mode: keys are read one at a time without echo
// and without waiting for Enter. The console is put back as it was on every
// way out of the program.
void openConsole();

// Returns at once: true when at least one key code is waiting.
bool keyWaiting();

// Returns the next key code, 0 to 255, waiting for one if none is there. A
// key that yields several codes (an arrow, say) is read by several calls.
// When input has ended for good, or cannot be read, the program restores the
// console and exits: before the first key code was ever read there is no
// keyboard, which is a failure (one line on standard error, such as
// "polejump: no keyboard: standard input has ended", and status 1); later,
// the terminal has gone, and the program ends quietly with status 0.
// While it waits, a console that becomes smaller than the size last asked of
// waitForRoom shows the size notice instead of the screen, and the screen
// again once there is room (consoleResumed() is then true).
int readKey();

// Returns at once while the console has at least the given number of
// columns and lines. While it is smaller, shows a one-line notice, cut to
// fit ("Make the terminal at least 60x21 to play." for 60 and 21), and
// waits without using the processor until the console is large enough
// again; the next output then starts from a blank screen. A console whose
// size cannot be known counts as large enough. The main loop calls this at
// the top of every tick, so the world stands still while it waits.
void waitForRoom(int columns, int lines);

// True once after the game has been away from the screen: the program was
// stopped and continued, or the console was too small and has grown again
// (in waitForRoom or while readKey waited). The console has already drawn
// the last screen again. Reading it clears it.
bool consoleResumed();

// How to play and how to leave, as this console has it, for the title's
// credit line: a sentence of at most 29 characters, so that the line fits
// the frame.
const char* controlsHint();

// The hint of every console in a terminal, where Ctrl-C ends the game as it
// ends any program.
inline constexpr char terminalControlsHint[] = "Any key jumps; Ctrl-C quits.";

// Clears the whole console; the next output begins at the top-left corner.
void clearConsole();

// Moves the cursor to the top-left corner without erasing anything, so that
// the next output overwrites the console in place.
void cursorToTopLeft();

// Suspends the program for ms milliseconds; 0 or less returns at once.
void sleepMillis(int ms);

// Milliseconds of real time from a fixed point, never going back.
long long clockMillis();

// Appends formatted text, as printf does, to the output.
void printText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Appends length characters of text to the output.
void writeText(const char* text, int length);

// The next number, 0 to 32767, of the game's pseudo-random sequence. The
// program never seeds it, so every start draws the same numbers on every
// platform: state = state * 214013 + 2531011 modulo 2^32 from state 1, and
// the result is bits 16 to 30 of the new state.
int randomNumber();
