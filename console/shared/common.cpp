// The console operations that are the same on every platform: formatted
// output over the platform's writeText, and the game's pseudo-random
// sequence.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "console/console.h"
#include "console/testing.h"

void printText(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    writeText(text, n < int(sizeof text) ? n : int(sizeof text) - 1);
}

// A linear congruential generator that is never seeded, so that it draws
// the same numbers on every platform and with every compiler.
static std::uint32_t randomState = 1;

int randomNumber() {
    randomState = randomState * 214013u + 2531011u;
    return static_cast<int>((randomState >> 16) & 0x7fffu);
}

void resetRandom() { randomState = 1; }
