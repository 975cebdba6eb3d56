// The console operations on a Windows console, with the Win32 console API.
//
// The screen, chosen on start:
//   - Where the console acts on escape sequences (virtual-terminal
//     processing can be turned on and a cursor home moves the cursor:
//     Windows 10 1809 and later, Windows Terminal), the game draws on the
//     alternate screen, as on a POSIX terminal, with the cursor hidden, and
//     its output goes through the screen model shared by every VT terminal
//     (vt_screen.h), as on POSIX: only the cells that changed are sent, with
//     the cheapest cursor motion, in one write per flush (before each sleep
//     and each wait for a key); whole screens after a clear, the size notice
//     or a change of the window's size. This is the only path that sends
//     just the changes.
//     Unlike on POSIX, no frame waits for the console's answer to a status
//     request (the output's pace, vt_flow.h, is not used here): a write to
//     the console returns once the console has taken it, so nothing queues
//     up behind a slow screen, and the keys come as input records
//     (ReadConsoleInput), where an answer would come only in the
//     virtual-terminal input mode, which the game does not use: the Alt
//     and arrow keys would change with it.
//   - Wine's console takes the mode but does not act on the sequences: it
//     keeps them as text and passes them on to its terminal when it redraws
//     the cells they landed in, so cursor motion cannot be sent there. The
//     cursor's place after a cursor home tells such a console apart; there
//     the alternate screen and the cursor are still escape sequences, but
//     clearing and cursor home are console calls, and every frame is written
//     whole. So CI, which runs under wine, cannot show the path above on a
//     console of its own: the screen model is tested on its own by the unit
//     tests (against a terminal emulator on Linux; the encoder's table under
//     wine too), and the smoke test under wine plays a test entry of the
//     game that asks, through the hook in windows_testing.h, for the
//     sequences to go through a pipe to a terminal that acts on them.
//   - Elsewhere the game draws in a screen buffer of its own, made the
//     active one, and the user's buffer, its scrollback and its modes are
//     not touched; on the way out the user's buffer is made active again.
//     Clearing and cursor home are console calls there, and every frame is
//     written whole: there are no escape sequences to move the cursor with.
//     The same hook makes the test entry draw this way under wine too.
//   - Only where no buffer of our own can be had does the game draw in the
//     user's buffer, as a last resort.
//
// Output goes through the screen model on every path: it keeps what waits
// to be written and the copy of the last screen that a repaint draws from.
// Where the console does not act on escape sequences (the last three cases
// above, and output that is not a console), the model is opened as no
// terminal, so it sends the plain stream, the game's output as written:
// text, with ESC [ H for a cursor home and ESC [ H ESC [ 2 J for a clear.
// Those consoles would show the sequences as text, or keep them as text
// (wine's), so writeToTerminal carries out the two as console calls in
// their place in the stream (or drops them where output is not a console,
// which gets the text alone); that translation is all this file keeps of
// its own beside the model.
//
// Keys: read as console input records, without echo and without waiting for
// Enter. A character key gives its code; a key without one gives two codes,
// as _getch does: 0 or 224, then its scan code (arrows, the keys above
// them, F1 to F12). Shift, Ctrl and the like alone give none.
//
// Console modes, as found on start and put back on every way out:
//   input:  line input and echo are turned off; quick-edit is turned off,
//           so a mouse click cannot freeze the game by starting a selection;
//           window input is turned on, so a change of the buffer's size
//           wakes a wait. Processed input stays on, so Ctrl-C and
//           Ctrl-Break stay signals.
//   output: processed output (and virtual-terminal processing where there
//           is any) is turned on, so "\n" starts a new line.
//   timer:  1 ms resolution is asked for while the game runs; the default
//           of about 15.6 ms would make every tick's sleep too long.
//
// Sleeps keep to the clock (pace.h), as on every console: Sleep counts
// whole milliseconds and ends on the timer's next beat after them, so each
// sleep is set to the nearest whole millisecond of what is left, and what
// it overran (or fell short) is taken off (or added to) the next ones. The
// clock is the performance counter, finer than a microsecond. A wait for a
// key or for room forgets what the sleeps owe.
//
// Room: the visible window (not the buffer behind it) must be at least as
// large as waitForRoom asks. While it is not, the size notice is shown and
// the program waits on the console's input handle, with a timeout of
// 100 ms. The wait wakes at once for a key or a change of the buffer's size
// (Windows Terminal, and conhost since Windows 10, resize the buffer with
// the window); the timeout is there because the classic console resizes the
// window alone within a larger buffer, and reports no event for that. Ten
// wake-ups a second that only measure the window cost no processor to speak
// of. The same wait serves readKey, so that a console that becomes too small
// while a key is awaited shows the notice too. Where the screen model draws,
// every size measured is passed on to it: a new size, large enough or not,
// means the next screen is drawn whole, and nothing is sent while the notice
// shows.
//
// Ways out: a normal exit (atexit); input that has ended (no console, or the
// console gone) and output that fails end the program with status 0, or,
// when no key has been read yet, with one line on standard error and status
// 1; Ctrl-C and Ctrl-Break end it with the status Windows gives an
// interrupted program (0xC000013A), set here rather than left to the
// default handler, which under wine ends with 0; closing the console window, logging off
// and shutting down end it with status 0. The control handler runs on a
// thread of its own: it takes the output lock, so the frame being written is
// finished first, and no frame is written after the console has been given
// back.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/shared/pace.h"
#include "console/shared/room.h"
#include "console/vt/vt_screen.h"
#include "console/windows/restore_plan.h"
#include "console/windows/windows_testing.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

// ---------------------------------------------------------------- state

// The exit status of a program ended by Ctrl-C or Ctrl-Break.
constexpr UINT interruptedStatus = 0xC000013AU;
// The longest wait for a key or a resize before the window is measured
// again.
constexpr DWORD remeasureMillis = 100;

HANDLE inputHandle = INVALID_HANDLE_VALUE;  // the console's keyboard
HANDLE userOutput = INVALID_HANDLE_VALUE;   // standard output
HANDLE userScreen = INVALID_HANDLE_VALUE;   // the buffer shown on start
HANDLE ownBuffer = INVALID_HANDLE_VALUE;    // the game's own screen buffer
HANDLE drawHandle = INVALID_HANDLE_VALUE;   // where the game draws
// Where the window is measured, when not where the game draws (escape
// sequences through a pipe, for the tests).
HANDLE sizeHandle = INVALID_HANDLE_VALUE;
// Set by the tests' hook (windows_testing.h) alone.
WindowsScreenChoice screenChoice = WindowsScreenChoice::automatic;
ScreenKind screenKind = ScreenKind::none;
// False where the console takes virtual-terminal processing but does not
// act on the sequences itself (wine's): it keeps them as text and passes
// them on to its terminal whenever it redraws the cells they landed in.
// There only entering and leaving the alternate screen are escape
// sequences, and clearing and cursor home are console calls.
bool escapesActed = true;
bool inputIsConsole = false;
DWORD savedInputMode = 0;
DWORD savedOutputMode = 0;
CONSOLE_CURSOR_INFO savedCursor{};
bool timerRaised = false;

// Held while anything is written to the console and while the console is
// given back, which the control handler does from a thread of its own.
SRWLOCK outputLock = SRWLOCK_INIT;
// Set while the console is in game mode; read and written under the lock.
bool inGameMode = false;

// Key codes read from the console and not yet handed out. Keys typed while
// the size notice shows wait here; beyond its size they are dropped.
unsigned char keys[64];
int keyCount = 0;
bool keyEverRead = false;

// The size waitForRoom last asked for (0 before it is first called), the
// size the notice now on screen was cut for, and whether the game has been
// away from the screen.
int roomColumns = 0;
int roomLines = 0;
int noticeColumns = 0;
int noticeLines = 0;
bool resumed = false;

// ---------------------------------------------------------------- giving back

class OutputLock {
public:
    OutputLock() { AcquireSRWLockExclusive(&outputLock); }
    ~OutputLock() { ReleaseSRWLockExclusive(&outputLock); }
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;
};

// Writes all of text to handle. False when the output has failed for good.
bool writeAll(HANDLE handle, const char* text, DWORD length) {
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, text, length, &written, nullptr) || written == 0) return false;
        text += written;
        length -= written;
    }
    return true;
}

void runRestoreStep(RestoreStep step) {
    switch (step) {
        case RestoreStep::stopOutput:
            inGameMode = false;
            break;
        case RestoreStep::leaveAlternateScreen:
            writeAll(userOutput, vtLeaveScreen, sizeof vtLeaveScreen - 1);
            break;
        case RestoreStep::activateUserBuffer:
            SetConsoleActiveScreenBuffer(userScreen);
            break;
        case RestoreStep::closeOwnBuffer:
            CloseHandle(ownBuffer);
            ownBuffer = INVALID_HANDLE_VALUE;
            break;
        case RestoreStep::restoreCursor:
            SetConsoleCursorInfo(userOutput, &savedCursor);
            break;
        case RestoreStep::restoreOutputMode:
            SetConsoleMode(userOutput, savedOutputMode);
            break;
        case RestoreStep::restoreInputMode:
            SetConsoleMode(inputHandle, savedInputMode);
            break;
        case RestoreStep::endTimerPeriod:
            timeEndPeriod(1);
            break;
    }
}

// Puts the console back as the program found it. Safe to call twice, and
// from the control handler's thread.
void leaveGameMode() {
    OutputLock lock;
    if (!inGameMode) return;
    const RestorePlan plan = restorePlan(screenKind, inputIsConsole, timerRaised);
    for (int i = 0; i < plan.count; ++i) runRestoreStep(plan.steps[i]);
}

void leaveGameModeAtExit() { leaveGameMode(); }

// Output failed, or input ended after a key was read: the console has gone.
// Nothing more can be shown, so restore what can be restored and end
// quietly.
[[noreturn]] void endProgram() {
    leaveGameMode();
    std::exit(0);
}

// Input ended or cannot be read. Before the first key that means the game
// was started without a keyboard, which the user is told.
[[noreturn]] void inputEnded(const char* why) {
    if (keyEverRead) endProgram();
    leaveGameMode();
    std::fprintf(stderr, "polejump: no keyboard: %s\n", why);
    std::exit(1);
}

// Ends the program as an interrupt does, after the console is put back.
[[noreturn]] void endInterrupted() {
    leaveGameMode();
    ExitProcess(interruptedStatus);
}

BOOL WINAPI onControlEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) endInterrupted();
    // The console is closing, or the session ending.
    leaveGameMode();
    ExitProcess(0);
}

// ---------------------------------------------------------------- output
// The screen model sends what is to be shown, in one write per flush, to
// writeToTerminal (at the end of this file).

// True where the screen model draws: the console acts on escape sequences.
bool modelDraws() { return screenKind == ScreenKind::virtualTerminal && escapesActed; }

// Writes text where the game draws, under the output lock: nothing once the
// console has been given back.
void writeOut(const char* text, int length) {
    if (length <= 0) return;
    bool written = true;
    {
        OutputLock lock;
        if (!inGameMode) return;
        written = writeAll(drawHandle, text, static_cast<DWORD>(length));
    }
    if (!written) endProgram();
}

// Nothing is sent while the size notice shows: what the game wrote before it
// comes back whole once the window has grown (noticeGone).
void flushOutput() {
    if (noticeColumns == 0) screenFlush();
}

// Clears what the game draws in, and shows its top, as a fresh console
// would.
void clearBuffer() {
    OutputLock lock;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!inGameMode || !GetConsoleScreenBufferInfo(drawHandle, &info)) return;
    const DWORD cells = DWORD(info.dwSize.X) * DWORD(info.dwSize.Y);
    DWORD done = 0;
    FillConsoleOutputCharacterA(drawHandle, ' ', cells, COORD{0, 0}, &done);
    FillConsoleOutputAttribute(drawHandle, info.wAttributes, cells, COORD{0, 0}, &done);
    SMALL_RECT window = info.srWindow;
    window.Bottom = SHORT(window.Bottom - window.Top);
    window.Top = 0;
    SetConsoleWindowInfo(drawHandle, TRUE, &window);
    SetConsoleCursorPosition(drawHandle, COORD{0, 0});
}

void homeCursor() {
    OutputLock lock;
    if (inGameMode) SetConsoleCursorPosition(drawHandle, COORD{0, 0});
}

bool startsWith(const char* bytes, int length, const char* sequence, int sequenceLength) {
    return length >= sequenceLength &&
           std::memcmp(bytes, sequence, static_cast<size_t>(sequenceLength)) == 0;
}

// The plain stream on a console that does not act on escape sequences: the
// text is written, and each cursor home and clear in it is carried out by
// console call once the text before it is out. Where output is not a
// console, the text alone.
void writePlainStream(const char* bytes, int length) {
    constexpr int homeLength = int(sizeof vtHome) - 1;
    constexpr int clearLength = int(sizeof vtHomeAndErase) - 1;
    int text = 0;  // the start of the text not yet written
    int i = 0;
    while (i < length) {
        const bool clear = startsWith(bytes + i, length - i, vtHomeAndErase, clearLength);
        if (!clear && !startsWith(bytes + i, length - i, vtHome, homeLength)) {
            ++i;
            continue;
        }
        writeOut(bytes + text, i - text);
        if (screenKind != ScreenKind::none) {
            if (clear)
                clearBuffer();
            else
                homeCursor();
        }
        i += clear ? clearLength : homeLength;
        text = i;
    }
    writeOut(bytes + text, length - text);
}

// Draws the last screen again from a blank one.
void repaint() {
    screenLost();
    flushOutput();
}

// ---------------------------------------------------------------- room

// The size of the visible window on the console behind handle, 0 by 0 when
// it cannot be known.
void measureWindow(HANDLE handle, int& columns, int& lines) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    columns = lines = 0;
    if (!GetConsoleScreenBufferInfo(handle, &info)) return;
    columns = info.srWindow.Right - info.srWindow.Left + 1;
    lines = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || lines <= 0) columns = lines = 0;
}

// The visible window's size, 0 by 0 when it cannot be known.
void windowSize(int& columns, int& lines) {
    OutputLock lock;
    columns = lines = 0;
    if (!inGameMode || screenKind == ScreenKind::none) return;
    measureWindow(sizeHandle != INVALID_HANDLE_VALUE ? sizeHandle : drawHandle, columns, lines);
}

// True when the window has room for the size last asked for. While it has
// not, shows the notice, once for every size measured. Where the screen
// model draws, it is told the size measured (a new size loses the screen,
// which the next flush draws again).
bool checkRoom() {
    int haveColumns = 0;
    int haveLines = 0;
    // A size that cannot be known stays 0 by 0, which counts as room; so
    // does a size asked for of 0 by 0, before waitForRoom is first called.
    windowSize(haveColumns, haveLines);
    if (modelDraws()) screenResize(haveColumns, haveLines);
    if (hasRoom(haveColumns, haveLines, roomColumns, roomLines)) return true;
    if (haveColumns != noticeColumns || haveLines != noticeLines) {
        noticeColumns = haveColumns;
        noticeLines = haveLines;
        char notice[80];
        const int length =
            roomNotice(notice, int(sizeof notice), roomColumns, roomLines, haveColumns);
        screenNotice(notice, length);
    }
    flushOutput();
    return false;
}

// The notice is on the screen and the window has grown: the last screen
// comes back.
void noticeGone() {
    noticeColumns = 0;
    noticeLines = 0;
    resumed = true;
    repaint();
}

// ---------------------------------------------------------------- keys

void addKey(int code) {
    if (keyCount < int(sizeof keys)) keys[keyCount++] = static_cast<unsigned char>(code);
}

// The codes of one key press, as _getch gives them: a character's code, or
// for the keys that move the cursor (the arrows and the six above them) and
// F1 to F12, 0 (224 for the separate keys of an extended keyboard) and the
// scan code. Other keys without a character, such as Shift alone, give none.
void addKeyPress(const KEY_EVENT_RECORD& key) {
    const int code = static_cast<unsigned char>(key.uChar.AsciiChar);
    const WORD virtualKey = key.wVirtualKeyCode;
    const bool twoCodes = (virtualKey >= VK_PRIOR && virtualKey <= VK_DOWN) ||
                          virtualKey == VK_INSERT || virtualKey == VK_DELETE ||
                          (virtualKey >= VK_F1 && virtualKey <= VK_F12);
    const int prefix = (key.dwControlKeyState & ENHANCED_KEY) != 0 ? 224 : 0;
    const int scanCode = key.wVirtualScanCode & 0xff;
    const int repeats = key.wRepeatCount > 0 ? key.wRepeatCount : 1;
    for (int i = 0; i < repeats; ++i) {
        if (code != 0) {
            addKey(code);
        } else if (twoCodes) {
            addKey(prefix);
            addKey(scanCode);
        }
    }
}

// Takes every input record there is, without waiting: key presses become
// key codes. False when the input cannot be read.
bool takeInput() {
    for (;;) {
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(inputHandle, &waiting)) return false;
        if (waiting == 0) return true;
        INPUT_RECORD records[32];
        DWORD got = 0;
        const DWORD wanted = waiting < 32 ? waiting : 32;
        if (!ReadConsoleInputA(inputHandle, records, wanted, &got)) return false;
        if (got == 0) return true;
        for (DWORD i = 0; i < got; ++i)
            if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown)
                addKeyPress(records[i].Event.KeyEvent);
    }
}

// Waits without using the processor until input arrives (a key, or a
// change of the buffer's size) or the window is due to be measured again,
// and takes what has arrived.
void waitForInput() {
    if (!inputIsConsole) inputEnded("there is no console to read keys from");
    // The sleeps after this wait start afresh.
    paceForget();
    const DWORD woke = WaitForSingleObject(inputHandle, remeasureMillis);
    if (woke == WAIT_FAILED || !takeInput()) inputEnded("the console's input cannot be read");
}

void setUpScreen() {
    DWORD mode = 0;
    // The plain stream, unless the screen model draws (screenOpen again
    // below).
    screenOpen(false, 0, 0);
    // For the tests, the path where escape sequences are acted upon, which
    // wine's console does not do: standard output is a pipe to a terminal
    // that acts on them, and the window is measured on the console's own
    // output.
    if (screenChoice == WindowsScreenChoice::escapesThroughPipe && userOutput != nullptr &&
        userOutput != INVALID_HANDLE_VALUE && GetFileType(userOutput) == FILE_TYPE_PIPE) {
        sizeHandle = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
        screenKind = ScreenKind::virtualTerminal;
        escapesActed = true;
        writeAll(userOutput, vtEnterScreen, sizeof vtEnterScreen - 1);
        int columns = 0;
        int lines = 0;
        measureWindow(sizeHandle, columns, lines);
        screenOpen(true, columns, lines);
        return;
    }
    if (userOutput == nullptr || userOutput == INVALID_HANDLE_VALUE ||
        !GetConsoleMode(userOutput, &mode) || !GetConsoleCursorInfo(userOutput, &savedCursor))
        return;
    savedOutputMode = mode;
    drawHandle = userOutput;
    // The tests can ask for the console calls below even where escape
    // sequences would work.
    if (screenChoice != WindowsScreenChoice::consoleCalls &&
        SetConsoleMode(userOutput,
                       mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        screenKind = ScreenKind::virtualTerminal;
        writeAll(userOutput, vtEnterScreen, sizeof vtEnterScreen - 1);
        writeAll(userOutput, vtHome, sizeof vtHome - 1);
        // A console that acted on the cursor home has its cursor in the
        // first column; one that took the sequences for text has moved it on.
        CONSOLE_SCREEN_BUFFER_INFO info;
        escapesActed = !GetConsoleScreenBufferInfo(userOutput, &info) ||
                       info.dwCursorPosition.X == 0;
        if (escapesActed) {
            // The screen model starts at the window's size.
            int columns = 0;
            int lines = 0;
            measureWindow(userOutput, columns, lines);
            screenOpen(true, columns, lines);
        }
        // Wine's console draws the cursor from its own record of it.
        CONSOLE_CURSOR_INFO hidden = savedCursor;
        hidden.bVisible = FALSE;
        SetConsoleCursorInfo(userOutput, &hidden);
        return;
    }
    // The buffer shown now, opened by name: wine will not show a buffer
    // again by the standard output's handle.
    userScreen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    const HANDLE buffer = userScreen == INVALID_HANDLE_VALUE
                              ? INVALID_HANDLE_VALUE
                              : CreateConsoleScreenBuffer(
                                    GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer != INVALID_HANDLE_VALUE && SetConsoleActiveScreenBuffer(buffer)) {
        screenKind = ScreenKind::ownBuffer;
        ownBuffer = drawHandle = buffer;
    } else {
        if (buffer != INVALID_HANDLE_VALUE) CloseHandle(buffer);
        screenKind = ScreenKind::userBuffer;
    }
    SetConsoleMode(drawHandle, (drawHandle == userOutput ? mode : 0) | ENABLE_PROCESSED_OUTPUT |
                                   ENABLE_WRAP_AT_EOL_OUTPUT);
    CONSOLE_CURSOR_INFO hidden = savedCursor;
    hidden.bVisible = FALSE;
    SetConsoleCursorInfo(drawHandle, &hidden);
}

}  // namespace

// ---------------------------------------------------------------- operations

void openConsole() {
    // The keyboard is the console's, whatever standard input is.
    inputHandle = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    userOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    drawHandle = userOutput;
    inputIsConsole =
        inputHandle != INVALID_HANDLE_VALUE && GetConsoleMode(inputHandle, &savedInputMode);

    SetConsoleCtrlHandler(onControlEvent, TRUE);
    std::atexit(leaveGameModeAtExit);

    OutputLock lock;
    inGameMode = true;
    if (inputIsConsole) {
        DWORD mode = savedInputMode;
        mode &= ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE);
        mode |= ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
        SetConsoleMode(inputHandle, mode);
    }
    setUpScreen();
    timerRaised = timeBeginPeriod(1) == TIMERR_NOERROR;
}

bool keyWaiting() {
    if (keyCount > 0) return true;
    // Input that has gone counts as waiting: the read that follows finds it
    // and ends the program.
    return !inputIsConsole || !takeInput() || keyCount > 0;
}

int readKey() {
    // A key is handed out only while the screen is there to answer it: keys
    // typed while the notice shows wait until the window has grown.
    for (;;) {
        const bool room = checkRoom();
        if (room && noticeColumns > 0) noticeGone();
        if (room && keyCount > 0) break;
        flushOutput();
        waitForInput();
    }
    const int code = keys[0];
    --keyCount;
    std::memmove(keys, keys + 1, static_cast<size_t>(keyCount));
    keyEverRead = true;
    return code;
}

void waitForRoom(int columns, int lines) {
    roomColumns = columns;
    roomLines = lines;
    if (checkRoom()) return;
    do {
        waitForInput();
    } while (!checkRoom());
    noticeGone();
}

const char* controlsHint() { return terminalControlsHint; }

bool consoleResumed() {
    const bool was = resumed;
    resumed = false;
    return was;
}

void clearConsole() { screenClear(); }

void cursorToTopLeft() { screenHome(); }

namespace {

// The performance counter in milliseconds, with their fractions.
double clockPrecise() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / frequency;
}

}  // namespace

void sleepMillis(int ms) {
    // The sleep counts from when it is asked for: writing the output is
    // part of it.
    const double start = clockPrecise();
    flushOutput();
    if (ms <= 0) return;
    const double end = paceSleepEnd(start, ms);
    for (int wait = paceTimerMillis(end - start); wait > 0; wait = paceTimerMillis(end - clockPrecise()))
        Sleep(static_cast<DWORD>(wait));
    paceSleepEnded(clockPrecise());
}

long long clockMillis() {
    static const long long frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<long long>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const long long ticks = now.QuadPart;
    return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

void writeText(const char* text, int length) { screenWrite(text, length); }

void chooseWindowsScreen(WindowsScreenChoice choice) { screenChoice = choice; }

// The screen model's way out to the console, under the output lock, so that
// no frame follows the console's restore: one write where the model draws,
// the plain stream played elsewhere. The console takes all of it.
int writeToTerminal(const char* bytes, int length) {
    if (modelDraws())
        writeOut(bytes, length);
    else
        writePlainStream(bytes, length);
    return length;
}
