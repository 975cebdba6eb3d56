// A hook for the tests of the Windows console, which the game never calls.
// Wine's console, where CI plays, takes the virtual-terminal mode but does
// not act on escape sequences, so by itself the console would never draw
// there with the screen model, nor with console calls in a buffer of its
// own. The test entry tests/wine/screen_choice_game.cpp is the game with
// this hook called first; the console is built once, the same for both.
#pragma once

enum class WindowsScreenChoice {
    // What the console can do, as the game chooses.
    automatic,
    // Console calls in a screen buffer of the game's own, even where escape
    // sequences would be acted upon.
    consoleCalls,
    // When standard output is a pipe, the screen model's escape sequences
    // through it, as to a console that acts on them, with the window
    // measured on the console itself (CONOUT$); otherwise as automatic.
    escapesThroughPipe,
};

// Called before openConsole, which honours it.
void chooseWindowsScreen(WindowsScreenChoice choice);
