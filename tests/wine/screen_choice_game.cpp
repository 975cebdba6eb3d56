// The game, drawing on the Windows console the way its one argument names,
// for the smoke test under wine (smoke_test.sh), whose console by itself
// leads the game to neither:
//   console-calls         console calls in a screen buffer of the game's own,
//                         even where escape sequences would work;
//   escapes-through-pipe  the screen model's escape sequences through
//                         standard output when it is a pipe, to a terminal
//                         that acts on them.
// The console is the game's own, built once; only this entry differs from
// app/main.cpp, in calling the console's test hook first.
#include <cstdio>
#include <cstring>

#include "app/mainloop.h"
#include "console/console.h"
#include "console/windows/windows_testing.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "console-calls") == 0) {
        chooseWindowsScreen(WindowsScreenChoice::consoleCalls);
    } else if (argc == 2 && std::strcmp(argv[1], "escapes-through-pipe") == 0) {
        chooseWindowsScreen(WindowsScreenChoice::escapesThroughPipe);
    } else {
        std::fprintf(stderr, "usage: polejump_screen_choice_game console-calls|escapes-through-pipe\n");
        return 2;
    }
    openConsole();
    showTitleScreen();
    startPlay();
    for (;;) runTick();
}
