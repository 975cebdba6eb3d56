// The pace of the output: when a flush goes, when it asks for the
// terminal's status, and when it waits for the answer, against terminals
// that answer quickly, slowly, late, never, or not at all any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "console/vt_flow.h"

namespace {

constexpr long long tick = 40;

// How long the terminal takes to answer the request-th status request (0
// first), in ms; -1 for never. A terminal answers in order: an answer
// never overtakes the one before it.
using Latency = std::function<long long(int request)>;

struct Played {
    int flushes = 0;  // flushes the game wanted
    int sent = 0;
    int asked = 0;
    int held = 0;
    std::vector<long long> sentAt;
    std::vector<long long> askedAt;
};

// The game flushes once a tick for `ticks` ticks; an answer is taken the
// moment it comes (the sleeps watch the input), and a flush held back goes
// as soon as the answer lets it. stopAt (when not -1) is a stop and
// continue just before that tick: the answers awaited may never come.
Played play(bool canAsk, const Latency& latency, int ticks, long long stopAt = -1) {
    flowOpen(canAsk);
    Played out;
    std::vector<long long> arrivals;  // of the answers still to come
    int requests = 0;
    bool heldBack = false;
    auto flush = [&](long long now) {
        const FlushPlan plan = flowPlan(now);
        if (plan == FlushPlan::hold) {
            heldBack = true;
            ++out.held;
            return;
        }
        heldBack = false;
        const bool ask = plan == FlushPlan::sendAndAsk;
        ++out.sent;
        out.sentAt.push_back(now);
        if (ask) {
            ++out.asked;
            out.askedAt.push_back(now);
            const long long took = latency(requests++);
            if (took >= 0) {
                const long long at = std::max(now + took, arrivals.empty() ? now : arrivals.back());
                arrivals.push_back(at);
            }
        }
        flowSent(ask, now);
    };
    for (int i = 0; i < ticks; ++i) {
        const long long now = i * tick;
        while (!arrivals.empty() && arrivals.front() <= now) {
            const long long at = arrivals.front();
            arrivals.erase(arrivals.begin());
            const bool wasHolding = flowHolding();
            flowAnswered(1, at);
            if (heldBack && wasHolding && !flowHolding()) flush(at);
        }
        if (now == stopAt) flowLost();
        ++out.flushes;
        flush(now);
    }
    return out;
}

int sentBetween(const Played& p, long long from, long long to) {
    return int(std::count_if(p.sentAt.begin(), p.sentAt.end(), [&](long long t) { return t >= from && t < to; }));
}
int askedBetween(const Played& p, long long from, long long to) {
    return int(std::count_if(p.askedAt.begin(), p.askedAt.end(), [&](long long t) { return t >= from && t < to; }));
}

TEST(TerminalFlow, EachKindOfTerminalGetsTheFlushesAndRequestsItsPaceCalls) {
    struct Case {
        const char* name;
        Latency latency;
        long long stopAt;
        // Over the last 5 s of 10 s of play (125 flushes wanted there):
        int sentMin, sentMax;    // flushes sent
        int askedMin, askedMax;  // of them asked
        int heldMax;             // flushes held back over the whole run (-1: any)
    };
    const Case cases[] = {
        // Answers within a tick: asked every fifth flush, nothing held.
        {"a quick terminal (2 ms)", [](int) { return 2LL; }, -1, 125, 125, 25, 25, 0},
        // A thin line: every flush asked and held until its answer, so the
        // latest frame goes every 100 ms and those between never.
        {"a slow line (100 ms)", [](int) { return 100LL; }, -1, 50, 51, 50, 51, -1},
        // One request; a second later the game stops asking and writes
        // every flush as it comes.
        {"a terminal that never answers", [](int) { return -1LL; }, -1, 125, 125, 0, 0, 25},
        // A busy host wakes everyone late now and then: answers up to two
        // ticks late keep it asked every fifth flush (asking more would
        // load the host more); only the flush right after a late request
        // waits, and no longer than its answer.
        {"a busy host (answers 5 to 75 ms)",
         [](int r) { return std::vector<long long>{5, 60, 45, 75, 20, 50}[size_t(r % 6)]; }, -1, 118, 125, 23,
         25, 35},
        // Asked every fifth flush, the 15th request goes at 2,800 ms; a
        // stop follows at once, and whoever had the terminal meanwhile read
        // the answer. The game is not held by it, and learns the
        // terminal's pace again.
        {"an answer lost in a stop", [](int r) { return r == 14 ? -1LL : 2LL; }, 2840, 125, 125, 25, 25, 0},
        // The same, but the terminal stood still too and answers only after
        // the continue, 500 ms late: the first request after the stop waits
        // for it (the answers come in order), and then all is as before.
        {"answers that come after a stop", [](int r) { return r == 14 ? 500LL : 2LL; }, 2840, 125, 125, 25, 25,
         12},
        // A terminal that first answers after 2 s (a screen session
        // attached late, say): the game gave up on it after a second, and
        // asks again once the answer comes.
        {"a terminal that starts answering late", [](int r) { return r == 0 ? 2000LL : 2LL; }, -1, 125, 125,
         25, 25, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played p = play(true, c.latency, 250, c.stopAt);
        const int sent = sentBetween(p, 5000, 10000);
        const int asked = askedBetween(p, 5000, 10000);
        EXPECT_GE(sent, c.sentMin);
        EXPECT_LE(sent, c.sentMax);
        EXPECT_GE(asked, c.askedMin);
        EXPECT_LE(asked, c.askedMax);
        if (c.heldMax >= 0) {
            EXPECT_LE(p.held, c.heldMax);
        }
    }
}

TEST(TerminalFlow, ASilentTerminalIsGivenUpOnAfterASecondAndAgainAfterThreeOnceItHasAnswered) {
    const Played never = play(true, [](int) { return -1LL; }, 100);
    ASSERT_EQ(never.askedAt.size(), 1u);
    EXPECT_EQ(never.askedAt[0], 0);
    // Held from the first request until a second has passed.
    EXPECT_EQ(sentBetween(never, 1, 1000), 0);
    EXPECT_EQ(sentBetween(never, 1000, 4000), 75);

    // Answered once, then silent: three seconds.
    const Played silent = play(true, [](int r) { return r == 0 ? 2LL : -1LL; }, 200);
    ASSERT_EQ(silent.askedAt.size(), 2u);
    const long long lastAsked = silent.askedAt[1];
    EXPECT_EQ(sentBetween(silent, lastAsked + 1, lastAsked + 3000), 0);
    EXPECT_GT(sentBetween(silent, lastAsked + 3000, lastAsked + 4000), 0);
}

TEST(TerminalFlow, ATerminalGoesBackToEveryFlushOnlyWhenAnAnswerIsMoreThanTwoTicksLate) {
    // Quick for 4 s, then a line that takes 300 ms for each answer.
    const Played p = play(true, [](int r) { return r < 22 ? 2LL : 300LL; }, 250);
    EXPECT_LE(askedBetween(p, 0, 4000), 25);
    // From the first late answer on, every flush that goes is asked.
    EXPECT_EQ(askedBetween(p, 6000, 10000), sentBetween(p, 6000, 10000));
    EXPECT_LE(sentBetween(p, 6000, 10000), 14);

    // Answers 41 to 80 ms late after quick ones keep the terminal quick;
    // at first, before any quick answer, every flush is asked.
    const Played q = play(true, [](int r) { return r == 3 ? 2LL : 60LL; }, 250);
    ASSERT_GE(q.askedAt.size(), 4u);
    const long long firstQuick = q.askedAt[3] + 2;
    EXPECT_EQ(askedBetween(q, 0, firstQuick), sentBetween(q, 0, firstQuick));
    EXPECT_LE(askedBetween(q, 5000, 10000), 25);
}

// A console that looks for answers only when it flushes finds a quick
// terminal's answer a whole tick (or a millisecond more) after the request:
// it held nothing back, so the terminal is quick.
TEST(TerminalFlow, AnAnswerFoundOnlyWhenTheNextFlushLooksIsQuick) {
    flowOpen(true);
    ASSERT_EQ(flowPlan(0), FlushPlan::sendAndAsk);
    flowSent(true, 0);
    flowAnswered(1, 41);
    for (long long t = 41; t < 200; t += 40) {
        EXPECT_EQ(flowPlan(t), FlushPlan::send) << t;
        flowSent(false, t);
    }
    EXPECT_EQ(flowPlan(201), FlushPlan::sendAndAsk);
    flowSent(true, 201);
    // Held back, and answered 45 ms on: that one is not quick, but not
    // two ticks late either, so the terminal stays quick.
    EXPECT_EQ(flowPlan(241), FlushPlan::hold);
    flowAnswered(1, 246);
    EXPECT_EQ(flowPlan(246), FlushPlan::send);
}

TEST(TerminalFlow, WhereNoAnswerCanComeEveryFlushGoesUnasked) {
    const Played p = play(false, [](int) { return 2LL; }, 100);
    EXPECT_EQ(p.sent, 100);
    EXPECT_EQ(p.asked, 0);
    EXPECT_EQ(flowAwaited(), 0);
    EXPECT_EQ(flowPlan(5000), FlushPlan::send);
}

TEST(TerminalFlow, TheWaitLeftCountsDownToGivingUpOnlyWhileAFlushIsHeld) {
    flowOpen(true);
    EXPECT_EQ(flowWaitLeft(0), -1);
    EXPECT_EQ(flowPlan(0), FlushPlan::sendAndAsk);
    flowSent(true, 0);
    EXPECT_TRUE(flowHolding());
    EXPECT_EQ(flowAwaited(), 1);
    EXPECT_EQ(flowWaitLeft(300), 700);
    EXPECT_EQ(flowPlan(999), FlushPlan::hold);
    EXPECT_EQ(flowWaitLeft(1200), 0);
    flowAnswered(1, 1100);
    EXPECT_EQ(flowWaitLeft(1200), -1);
    // Answered: later waits are three seconds.
    EXPECT_EQ(flowPlan(1200), FlushPlan::sendAndAsk);
    flowSent(true, 1200);
    EXPECT_EQ(flowWaitLeft(1200), 3000);
    // An answer that comes while none is awaited (after a stop) changes
    // nothing but that the terminal answers.
    flowLost();
    EXPECT_EQ(flowAwaited(), 0);
    flowAnswered(1, 1300);
    EXPECT_EQ(flowAwaited(), 0);
    EXPECT_FALSE(flowHolding());
}

}  // namespace
