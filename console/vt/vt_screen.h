// What every VT terminal shares: the escape sequences the game's console
// writes, and a model of the screen that sends the terminal only what has
// changed.
//
// The model holds two screens: the one the terminal shows now and the one
// the game has written since. The game's output is taken in as it comes,
// printable characters and "\n" (which returns the carriage too), cursor
// home and clear, and played onto the wanted screen as a terminal would
// play it, wrapping at the right edge. Each flush sends the difference
// between the two in one write, with cost-aware cursor motion
// (vt_encoder.h), and leaves the cursor where the game's output left it.
//
// Whole screens, erased first and then drawn, are sent where the terminal's
// content is not known: the first flush, after a clear, after a notice and
// after the screen was lost (a stop and continue, or a resize). A cell the
// game wrote, spaces too, is written; a cell it never wrote since the erase
// stays erased, as in the plain stream (terminals tell the two apart when
// the screen is copied). Changes not yet sent when the game clears the
// screen go out first, so that everything written reaches the terminal in
// order, however briefly it stands there.
//
// Bounds. The model's screens are the terminal's real size, at most
// screenMaxColumns by screenMaxLines (240 by 100, in two fixed grids of
// 24,000 cells; a full-screen window on a large display is wider). The
// game's output is sent as the plain stream instead, exactly as it was
// written (text, "\n", ESC [ H and ESC [ H ESC [ 2 J), whenever the model
// cannot be sure what it shows:
// output that is not a terminal, a terminal whose size is unknown or larger
// than the maxima, and from the first byte that would scroll the screen or
// that is not printable ASCII or "\n" (a title wider than the terminal
// wraps and is still modelled; a screen longer than the terminal scrolls and
// is not) until the next clear, repaint or resize, where the model tries
// again.
//
// No write may hold the game up. The platform's writeToTerminal takes what
// the output takes now and says how much; the rest of a flush stays here,
// pending, and goes as the output takes it (screenWritePending, and every
// flush first). Until it has gone, flushes send nothing: the model's
// changes wait in the grids, the plain stream behind the pending bytes.
// Neither queues frames the terminal has no time for, whether the line is
// full or flushes are held for the terminal's answer: the model sends the
// difference to the latest screen once the line frees; on a terminal it
// cannot hold at all, of the plain stream not yet sent only the frame
// before the latest (with what followed it, the status line) is kept, on
// an erased screen, and older frames are dropped. Where something the
// screen needs had to be dropped (the model's changes, when output behind
// pending bytes leaves the model; a plain stream longer than the output
// holds, behind bytes the terminal has not taken), the next flush draws
// the screen whole from the screen log. A terminal that keeps up gets the
// plain stream exactly as written, and output that is not a terminal
// every byte.
//
// Lost screens are drawn again from what the game has written since its
// last clear or cursor home (up to screenLogSize bytes), on a blank screen:
// the same picture whether it is sent whole from the model or replayed as
// the plain stream.
//
// All storage is fixed: nothing is allocated.
#pragma once

// ESC [ ? 1049 h / l: enter / leave the alternate screen; ESC [ ? 25 l / h:
// hide / show the cursor; CAN ends any escape sequence a signal cut short.
inline constexpr char vtEnterScreen[] = "\x1b[?1049h\x1b[?25l";
inline constexpr char vtLeaveScreen[] = "\x18\x1b[?25h\x1b[?1049l";
// The same, erasing the game's screen first: a terminal without an
// alternate screen (GNU screen's default, a serial console) is left blank
// with the cursor at the top, not with a frozen frame under the prompt; one
// with an alternate screen gets the user's screen back untouched either way.
inline constexpr char vtEraseAndLeaveScreen[] = "\x18\x1b[H\x1b[2J\x1b[?25h\x1b[?1049l";
// ESC [ H: cursor to the top-left corner; ESC [ 2 J: erase the screen.
inline constexpr char vtHome[] = "\x1b[H";
inline constexpr char vtHomeAndErase[] = "\x1b[H\x1b[2J";

inline constexpr int screenMaxColumns = 240;
inline constexpr int screenMaxLines = 100;
inline constexpr int screenLogSize = 8192;

// Supplied by the platform's console file: writes bytes to the terminal
// (or whatever the output is), as many as it takes now, and returns how
// many that was: all of them where the output cannot be left waiting
// (a pipe, a file), fewer, down to 0, where it would block.
int writeToTerminal(const char* bytes, int length);

// Starts afresh. isTerminal false sends the plain stream for good; columns
// and lines are the terminal's size, 0 when it cannot be known. The first
// flush sends a whole screen.
void screenOpen(bool isTerminal, int columns, int lines);

// The terminal's size now, 0 when it cannot be known. A new size loses the
// screen: see screenLost.
void screenResize(int columns, int lines);

// The game's output: text, printable characters and "\n".
void screenWrite(const char* text, int length);

// Cursor to the top-left corner, nothing erased; after a lost screen, a
// clear.
void screenHome();

// Erases the screen; the cursor goes to the top-left corner.
void screenClear();

// The terminal's content is no longer known (the program was stopped, or
// the terminal resized). The next cursor home starts from a blank screen,
// and the next flush before it draws the last screen again. Bytes still
// pending are dropped: the next write starts by cancelling any escape
// sequence they cut short.
void screenLost();

// Shows text alone on a blank screen, apart from the game's output (which
// goes on being modelled), and flushes it. What the game has written comes
// back with the next screenLost, or whole at the next flush when the model
// is not sending the plain stream.
void screenNotice(const char* text, int length);

// Sends what has changed, in one write; nothing when nothing has, or while
// bytes of an earlier flush are pending (it sends what it can of those
// first). When something is sent, the after bytes (a status request, say)
// end the same write. The bytes of that write (the after bytes included),
// whether the output took them all now or some are left pending; 0 when
// nothing was sent.
int screenFlush(const char* after = nullptr, int afterLength = 0);

// True while bytes of a flush (or a notice) wait for the output to take
// them.
bool screenPending();

// Writes what the output takes now of the pending bytes; true when none is
// left.
bool screenWritePending();
