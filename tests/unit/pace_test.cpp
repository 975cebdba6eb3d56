// Sleeps that keep to the clock: what each sleep makes up, and the pace of
// a main loop whose wake-ups come late.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "console/shared/pace.h"

namespace {

// One sleep: asked for at start for ms, ending late by `late` after the
// end it was given (negative: early). ends is the end it must be given.
struct Sleep {
    double start;
    int ms;
    double late;
    double end;
};

TEST(Pace, EachSleepMakesUpWhatTheOnesBeforeItOverranWithinItsCaps) {
    struct Case {
        const char* name;
        std::vector<Sleep> sleeps;
    };
    const Case cases[] = {
        {"on time, nothing owed", {{0, 40, 0, 40}, {40, 40, 0, 80}, {80, 40, 0, 120}}},
        {"late by 0.3 ms each time: every later sleep is that much shorter",
         {{0, 40, 0.3, 40}, {40.3, 40, 0.3, 80.0}, {80.3, 40, 0.3, 120.0}}},
        {"a sleep asked for less (the tick's work took 10 ms) still makes up",
         {{0, 40, 2, 40}, {52, 30, 0, 80}}},
        {"at most half a sleep is made up: ticks at most twice as fast",
         {{0, 40, 30, 40}, {70, 10, 0, 75}, {75, 40, 0, 95}}},
        {"never more than 80 ms owed: a stall of a second is lost",
         {{0, 40, 1000, 40}, {1040, 40, 0, 1060}, {1060, 40, 0, 1080}, {1080, 40, 0, 1100},
          {1100, 40, 0, 1120}, {1120, 40, 0, 1160}}},
        {"a sleep that ended early is owed back",
         {{0, 40, -5, 40}, {35, 40, 0, 80}, {80, 40, 0, 120}}},
        {"sleeps more than 250 ms apart start afresh",
         {{0, 40, 20, 40}, {60 + 251, 40, 0, 351}}},
        {"a sleep within 250 ms of the last keeps what is owed",
         {{0, 40, 20, 40}, {60 + 249, 40, 0, 329}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        paceForget();
        for (const Sleep& s : c.sleeps) {
            EXPECT_NEAR(paceSleepEnd(s.start, s.ms), s.end, 1e-9) << "sleep at " << s.start;
            paceSleepEnded(s.end + s.late);
        }
    }
}

TEST(Pace, ForgettingDropsWhatIsOwedAndAnUnendedSleep) {
    paceForget();
    paceSleepEnded(100);  // no sleep planned: nothing to note
    EXPECT_DOUBLE_EQ(paceSleepEnd(100, 40), 140);
    paceSleepEnded(160);  // 20 ms late
    paceForget();         // a stop, a wait for a key
    EXPECT_DOUBLE_EQ(paceSleepEnd(170, 40), 210);
    // A sleep cut short and forgotten (a hidden page) notes nothing.
    paceForget();
    paceSleepEnded(5000);
    EXPECT_DOUBLE_EQ(paceSleepEnd(215, 40), 255);
}

TEST(Pace, TimersOfWholeMillisecondsWaitTheNearestAndEndWithinOne) {
    struct Case {
        double left;
        int wait;
    };
    const Case cases[] = {{-3, 0}, {0, 0}, {0.99, 0}, {1.0, 1}, {1.49, 1}, {1.5, 2}, {39.6, 40}, {40, 40}};
    for (const Case& c : cases) EXPECT_EQ(paceTimerMillis(c.left), c.wait) << c.left;
}

// A main loop as the game's: note the clock, work, sleep what is left of
// 40 ms in whole milliseconds, print. The clock here moves only as the
// loop says; the timer comes late by a given amount each time.
struct Loop {
    double now = 0;
    double work;          // ms a tick's work takes
    double afterSleep;    // ms from the sleep's end to the next tick's clock
    int ticks = 0;

    void tick(double late) {
        const double start = now;
        now += work;
        const long long elapsed = static_cast<long long>(now) - static_cast<long long>(start);
        const int ms = elapsed >= 40 ? 0 : int(40 - elapsed);
        if (ms > 0) {
            const double end = paceSleepEnd(now, ms);
            now = (end > now ? end : now) + late;
            paceSleepEnded(now);
        }
        now += afterSleep;
        ++ticks;
    }
};

TEST(Pace, ALoopWhoseWakeUpsComeLateKeepsTwentyFiveTicksASecond) {
    // Wake-ups late by 0.05 to 3 ms, varying as on a busy machine.
    for (double meanLate : {0.05, 0.7, 3.0}) {
        paceForget();
        Loop loop{0, 0.004, 0.003};
        for (int i = 0; i < 1500; ++i) loop.tick(meanLate * (0.5 + (i % 7) / 6.0));
        const double perSecond = loop.ticks / (loop.now / 1000.0);
        EXPECT_NEAR(perSecond, 25.0, 0.025) << "late by about " << meanLate << " ms";
    }
}

TEST(Pace, AfterALongStallTicksComeAtMostTwiceAsFastAndOnlyTwoAreMadeUp) {
    paceForget();
    Loop loop{0, 0.01, 0.0};
    for (int i = 0; i < 10; ++i) loop.tick(0.0);
    loop.tick(2000.0);  // the machine stalled in this sleep
    const double stalled = loop.now;
    std::vector<double> periods;
    for (int i = 0; i < 20; ++i) {
        const double before = loop.now;
        loop.tick(0.0);
        periods.push_back(loop.now - before);
    }
    double madeUp = 0;
    for (double p : periods) {
        EXPECT_GE(p, 20.0 - 1.0);
        madeUp += 40.0 - p;
    }
    EXPECT_NEAR(madeUp, paceOwedLimit, 1.0);
    EXPECT_NEAR(periods.back(), 40.0, 0.5);
    EXPECT_GT(stalled, 2000.0);
}

TEST(Pace, ATickWhoseWorkTakesTheWholeTickIsFollowedAtOnceAndNotMadeUp) {
    paceForget();
    Loop loop{0, 55.0, 0.0};
    loop.tick(0.0);
    EXPECT_DOUBLE_EQ(loop.now, 55.0);  // no sleep at all
    loop.work = 1.0;
    const double before = loop.now;
    loop.tick(0.0);
    EXPECT_NEAR(loop.now - before, 40.0, 1.0);  // the next tick is a whole one
}

}  // namespace
