// The console operations on a Windows console, with the C runtime's console
// keyboard calls and the Win32 console API.
//
// Keys: _kbhit and _getch read the console's keyboard directly, one code at
// a time, without echo and without waiting for Enter; a key that yields two
// codes (an arrow: 0 or 224, then its scan code) is read by two calls.
//
// Console modes, as found on start and put back on every way out:
//   input:  line input and echo are turned off, so typed keys wait for us
//           and are never printed; quick-edit is turned off, so a mouse
//           click cannot freeze the game by starting a selection. Processed
//           input stays on, so Ctrl-C and Ctrl-Break stay signals.
//   output: processed output is turned on, so "\n" starts a new line.
//   cursor: hidden while the game runs.
//   timer:  1 ms resolution is asked for while the game runs; the default
//           of about 15.6 ms would make every tick's sleep too long.
//
// Output is kept in a buffer and written with one call before every sleep
// and every wait for a key. Clearing and cursor home go through the console
// API, which acts at once, so the buffer is written out before either: what
// was written before them stays before them.
//
// Ways out: a normal exit (atexit); input that has ended (no console, or the
// console gone) and output that fails end the program with status 0; Ctrl-C
// and Ctrl-Break end it as they would any program, after the console is put
// back; closing the console window, logging off and shutting down end it
// with status 0. Ctrl-C pressed while a key is awaited arrives as key code 3,
// since _getch reads the keyboard raw; it ends the program the same way.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <conio.h>
#include <mmsystem.h>

#include <cstdlib>
#include <cstring>

#include "console/console.h"

namespace {

// The exit status of a program ended by Ctrl-C or Ctrl-Break.
constexpr UINT interruptedStatus = 0xC000013AU;
constexpr int ctrlCCode = 3;

HANDLE inputHandle = INVALID_HANDLE_VALUE;   // the console's keyboard
HANDLE outputHandle = INVALID_HANDLE_VALUE;  // standard output
bool inputIsConsole = false;
bool outputIsConsole = false;
DWORD savedInputMode = 0;
DWORD savedOutputMode = 0;
CONSOLE_CURSOR_INFO savedCursor{};
bool timerRaised = false;

// Set while the console is in game mode. The control handler runs on a
// thread of its own, so whoever clears it first does the restoring.
volatile LONG inGameMode = 0;

char output[16384];
int outputLength = 0;

// Writes all of text. False when the output has failed for good.
bool writeAll(const char* text, DWORD length) {
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(outputHandle, text, length, &written, nullptr) || written == 0) return false;
        text += written;
        length -= written;
    }
    return true;
}

// Puts the console back as the program found it. Safe to call twice, and
// from the control handler's thread.
void leaveGameMode() {
    if (InterlockedExchange(&inGameMode, 0) == 0) return;
    if (outputIsConsole) {
        // The prompt that follows starts on a line of its own.
        DWORD written = 0;
        WriteFile(outputHandle, "\r\n", 2, &written, nullptr);
        SetConsoleCursorInfo(outputHandle, &savedCursor);
        SetConsoleMode(outputHandle, savedOutputMode);
    }
    if (inputIsConsole) SetConsoleMode(inputHandle, savedInputMode);
    if (timerRaised) {
        timerRaised = false;
        timeEndPeriod(1);
    }
}

void leaveGameModeAtExit() { leaveGameMode(); }

// Input ended or output failed: the console has gone. Nothing more can be
// shown, so restore what can be restored and end quietly.
[[noreturn]] void endProgram() {
    leaveGameMode();
    std::exit(0);
}

// Ends the program as an interrupt does, after the console is put back.
[[noreturn]] void endInterrupted() {
    leaveGameMode();
    ExitProcess(interruptedStatus);
}

BOOL WINAPI onControlEvent(DWORD event) {
    leaveGameMode();
    // Not handled here: the default handler ends the process as usual.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return FALSE;
    // The console is closing, or the session ending.
    ExitProcess(0);
}

void flushOutput() {
    if (outputLength == 0) return;
    const int length = outputLength;
    outputLength = 0;
    if (!writeAll(output, static_cast<DWORD>(length))) endProgram();
}

void moveCursorHome() {
    if (outputIsConsole) SetConsoleCursorPosition(outputHandle, COORD{0, 0});
}

}  // namespace

void openConsole() {
    // The keyboard is the console's whatever standard input is, as it is for
    // _kbhit and _getch.
    inputHandle = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    outputHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    inputIsConsole =
        inputHandle != INVALID_HANDLE_VALUE && GetConsoleMode(inputHandle, &savedInputMode);
    outputIsConsole = outputHandle != nullptr && outputHandle != INVALID_HANDLE_VALUE &&
                      GetConsoleMode(outputHandle, &savedOutputMode) &&
                      GetConsoleCursorInfo(outputHandle, &savedCursor);

    SetConsoleCtrlHandler(onControlEvent, TRUE);
    std::atexit(leaveGameModeAtExit);

    InterlockedExchange(&inGameMode, 1);
    if (inputIsConsole) {
        DWORD mode = savedInputMode;
        mode &= ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE);
        mode |= ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS;
        SetConsoleMode(inputHandle, mode);
    }
    if (outputIsConsole) {
        SetConsoleMode(outputHandle, savedOutputMode | ENABLE_PROCESSED_OUTPUT);
        CONSOLE_CURSOR_INFO hidden = savedCursor;
        hidden.bVisible = FALSE;
        SetConsoleCursorInfo(outputHandle, &hidden);
    }
    timerRaised = timeBeginPeriod(1) == TIMERR_NOERROR;
}

bool keyWaiting() { return _kbhit() != 0; }

int readKey() {
    flushOutput();
    // No console keyboard, or one that has gone, is input that has ended:
    // _getch would fail on it, and here that ends the program.
    DWORD events = 0;
    if (!inputIsConsole || !GetNumberOfConsoleInputEvents(inputHandle, &events)) endProgram();
    const int code = _getch();
    if (code < 0 || code > 255) endProgram();
    if (code == ctrlCCode) endInterrupted();
    return code;
}

// The game draws into the console's screen buffer, which the window only
// shows part of; nothing here waits for the window to grow.
void waitForRoom(int, int) {}

// A Windows console is never stopped, and nothing here waits for room.
bool consoleResumed() { return false; }

void clearConsole() {
    flushOutput();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!outputIsConsole || !GetConsoleScreenBufferInfo(outputHandle, &info)) return;
    const DWORD cells = DWORD(info.dwSize.X) * DWORD(info.dwSize.Y);
    DWORD done = 0;
    FillConsoleOutputCharacterA(outputHandle, ' ', cells, COORD{0, 0}, &done);
    FillConsoleOutputAttribute(outputHandle, info.wAttributes, cells, COORD{0, 0}, &done);
    // Show the top of the buffer, where the game draws, as a fresh console
    // would.
    SMALL_RECT window = info.srWindow;
    window.Bottom = SHORT(window.Bottom - window.Top);
    window.Top = 0;
    SetConsoleWindowInfo(outputHandle, TRUE, &window);
    moveCursorHome();
}

void cursorToTopLeft() {
    flushOutput();
    moveCursorHome();
}

void sleepMillis(int ms) {
    flushOutput();
    if (ms <= 0) return;
    Sleep(static_cast<DWORD>(ms));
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

void writeText(const char* text, int length) {
    if (length <= 0) return;
    if (length > int(sizeof output) - outputLength) flushOutput();
    if (length > int(sizeof output)) {
        if (!writeAll(text, static_cast<DWORD>(length))) endProgram();
        return;
    }
    std::memcpy(output + outputLength, text, static_cast<size_t>(length));
    outputLength += length;
}

