/*
 * Pins the console's random numbers after a reset: the first eight values, the same start after a
 * second reset, and a range of 0 to 32767.
 */
#include <gtest/gtest.h>

#include "console/console.h"
#include "console/testing.h"

TEST(Random, FirstNumbersAreThoseOfTheClassicRuntimeGenerator) {
    resetRandom();
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    for (int value : expected) EXPECT_EQ(randomNumber(), value);
}

TEST(Random, ResetStartsTheSequenceAgain) {
    resetRandom();
    const int first = randomNumber();
    randomNumber();
    // Two numbers are drawn by now; without this reset the next would be 6334, not 41.
    resetRandom();
    EXPECT_EQ(randomNumber(), first);
}

TEST(Random, StaysInRangeOverALongRun) {
    resetRandom();
    for (int i = 0; i < 100000; ++i) {
        const int value = randomNumber();
        // An assertion that ends the test, so a broken range gives one report and not thousands.
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
    }
}
