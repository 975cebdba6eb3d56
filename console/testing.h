// Hooks for the tests and benchmarks, which the game never calls.
#pragma once

// Puts the random sequence (randomNumber, console.h) back at its start, so
// that each test plays the same poles as a fresh start of the game.
void resetRandom();
