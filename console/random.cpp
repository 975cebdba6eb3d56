// The game's pseudo-random sequence, identical on every platform and
// compiler: a linear congruential generator that is never seeded.
#include <cstdint>

#include "console/console.h"

static std::uint32_t randomState = 1;

int randomNumber() {
    randomState = randomState * 214013u + 2531011u;
    return static_cast<int>((randomState >> 16) & 0x7fffu);
}

void resetRandom() { randomState = 1; }
