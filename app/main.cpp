// polejump: jump the poles that scroll toward you, faster every tick.
#include "app/mainloop.h"
#include "console/console.h"

int main() {
    openConsole();
    showTitleScreen();
    startPlay();
    for (;;) runTick();
}
