// The pace of the output: when a flush goes, when it asks for the
// terminal's status, and when it waits for the answers, against terminals
// that answer quickly, slowly, late, never, or not at all any more, at the
// end of lines that are short or long, wide or thin, that change midway,
// on hosts that wake every process late. The line is a model (play below):
// what matters here is when each answer comes, which a model gives exactly
// and the same on every machine; the real thing is measured in bench/.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "console/vt/vt_flow.h"

namespace {

constexpr long long tick = 40;

// The line between the game and the terminal, and the terminal at its end:
// what the game's pseudo-terminal, an SSH server and client, and the
// terminal emulator do to the bytes, in the few ways that matter to the
// flow control.
struct Link {
    // The round trip at a time (ms), half of it each way.
    std::function<long long(long long at)> roundTrip = [](long long) { return 2LL; };
    // Bytes a second the line carries toward the terminal at a time, 0 for
    // ample; what it cannot carry yet waits in a queue.
    std::function<long long(long long at)> rate = [](long long) { return 0LL; };
    // What a thin line saves up while idle and lets go at once, in ms of
    // its rate (a pseudo-terminal's buffer, a modem's, a relay's).
    long long burstMillis = 0;
    // How much later than the link the terminal answers the request-th
    // status request (0 first), in ms; -1 for never. Answers come in order:
    // one never overtakes the one before it.
    std::function<long long(int request)> answerLate = [](int) { return 0LL; };
    // The host wakes every process late, by up to this many ms (evenly
    // spread, a fixed sequence): the game for each tick and for an answer
    // it waits for, a server on the way for each write and each answer,
    // the terminal for each answer.
    int wakeLateMax = 0;
};

struct Played {
    int flushes = 0;  // flushes the game wanted
    int sent = 0;
    int asked = 0;
    int held = 0;
    std::vector<long long> sentAt;
    std::vector<long long> askedAt;
    std::vector<long long> heldAt;
    // For each tick, when the terminal first showed it or a later one
    // (-1: never), and the one-way delay when it was drawn.
    std::vector<long long> shownAt;
    std::vector<long long> oneWay;
    // For each flush sent, how long the line still had to send what was
    // ahead of it, in ms.
    std::vector<long long> aheadOnLine;
};

// A fixed sequence of numbers in [0, n], the same on every machine.
struct Numbers {
    unsigned state = 12345;
    int next(int n) {
        state = state * 1103515245u + 12345u;
        return n <= 0 ? 0 : int((state >> 8) % unsigned(n + 1));
    }
};

// The game ticks every 40 ms for `ticks` ticks: at each it takes the
// answers that have come (the look for keys), draws, and flushes. The
// first frame is a whole screen (1,300 bytes), then each tick changes 40
// to 120 bytes' worth; the changes of ticks held back merge into one
// flush, as the screen model sends only what differs: the biggest of them
// and a quarter of the rest. While a flush is held the sleep watches the
// input, takes each answer as it comes and flushes as soon as it lets
// (console_posix.cpp's sleepMillis); otherwise answers wait for the next
// tick's look. stopAt (when not -1) is a stop and continue just before
// that tick: the answers awaited may never come.
Played play(bool canAsk, const Link& link, int ticks, long long stopAt = -1) {
    flowOpen(canAsk);
    Played out;
    Numbers late;
    Numbers sizes;
    sizes.state = 777;
    struct Answer {
        long long at;    // at the game's host
        long long wake;  // when a game that waits for it wakes
    };
    std::vector<Answer> answers;  // still to be taken, in order
    long long lineFree = 0;       // when the line has sent all it was given
    long long lastArrival = 0;
    long long lastAnswer = 0;
    int requests = 0;
    std::vector<int> pending;  // the changes of the ticks not yet sent
    int drawn = -1;            // the latest tick drawn
    bool heldBack = false;

    auto shown = [&](int upTo, long long at) {
        for (int i = upTo; i >= 0 && out.shownAt[size_t(i)] < 0; --i) out.shownAt[size_t(i)] = at;
    };
    auto flush = [&](long long now) {
        const FlushPlan plan = flowPlan(now);
        if (plan == FlushPlan::hold) {
            heldBack = true;
            ++out.held;
            out.heldAt.push_back(now);
            return;
        }
        heldBack = false;
        if (pending.empty()) return;
        const bool ask = plan == FlushPlan::sendAndAsk;
        int biggest = 0;
        int sum = 0;
        for (int bytes : pending) {
            biggest = std::max(biggest, bytes);
            sum += bytes;
        }
        pending.clear();
        const int bytes = std::min(1300, biggest + (sum - biggest) / 4) + (ask ? 4 : 0);
        ++out.sent;
        out.sentAt.push_back(now);
        // Through the server onto the line, and along it to the terminal.
        const long long onLine = now + late.next(link.wakeLateMax);
        const long long lineRate = link.rate(onLine);
        out.aheadOnLine.push_back(std::max(0LL, lineFree - onLine));
        if (lineRate > 0) {
            const long long from = std::max(lineFree, onLine - link.burstMillis);
            lineFree = std::max(onLine, from + bytes * 1000LL / lineRate);
        } else {
            lineFree = std::max(lineFree, onLine);
        }
        const long long arrival = std::max(lastArrival, lineFree + link.roundTrip(onLine) / 2);
        lastArrival = arrival;
        shown(drawn, arrival);
        if (ask) {
            ++out.asked;
            out.askedAt.push_back(now);
            const long long answerLate = link.answerLate(requests++);
            if (answerLate >= 0) {
                const long long leaves = arrival + answerLate + late.next(link.wakeLateMax);
                const long long at = std::max(
                    lastAnswer, leaves + link.roundTrip(leaves) / 2 + late.next(link.wakeLateMax));
                lastAnswer = at;
                answers.push_back({at, at + late.next(link.wakeLateMax)});
            }
        }
        flowSent(ask, bytes, now);
    };
    auto takeAnswers = [&](long long now, bool byWake) {
        int n = 0;
        while (!answers.empty() && (byWake ? answers.front().wake : answers.front().at) <= now) {
            answers.erase(answers.begin());
            ++n;
        }
        flowAnswered(n, now);
        return n;
    };
    out.shownAt.assign(size_t(ticks), -1);
    for (int i = 0; i < ticks; ++i) {
        const long long now = i * tick + std::min<long long>(late.next(link.wakeLateMax), tick - 1);
        takeAnswers(now, false);
        if (i * tick == stopAt) flowLost();
        ++out.flushes;
        pending.push_back(i == 0 ? 1300 : 40 + sizes.next(80));
        drawn = i;
        out.oneWay.push_back(link.roundTrip(i * tick) / 2);
        flush(now);
        // The sleep to the next tick.
        for (long long t = now + 1; heldBack && t < (i + 1) * tick; ++t) {
            if (takeAnswers(t, true) > 0 && !flowHolding()) flush(t);
        }
    }
    return out;
}

int countBetween(const std::vector<long long>& times, long long from, long long to) {
    return int(std::count_if(times.begin(), times.end(), [&](long long t) { return t >= from && t < to; }));
}
int sentBetween(const Played& p, long long from, long long to) { return countBetween(p.sentAt, from, to); }
int askedBetween(const Played& p, long long from, long long to) { return countBetween(p.askedAt, from, to); }
int heldBetween(const Played& p, long long from, long long to) { return countBetween(p.heldAt, from, to); }

// How long after the one-way delay the ticks drawn in [from, to) were on
// the terminal: the median, in ms (what a key waits beyond the round trip,
// but for the wait for its tick).
long long lagBetween(const Played& p, long long from, long long to) {
    std::vector<long long> lags;
    for (size_t i = 0; i < p.shownAt.size(); ++i) {
        const long long at = (long long)i * tick;
        if (at < from || at >= to) continue;
        lags.push_back(p.shownAt[i] < 0 ? 1000000 : p.shownAt[i] - at - p.oneWay[i]);
    }
    if (lags.empty()) return -1;
    std::sort(lags.begin(), lags.end());
    return lags[lags.size() / 2];
}

Link local(std::function<long long(int)> answerLate) {
    Link link;
    link.roundTrip = [](long long) { return 0LL; };
    link.answerLate = std::move(answerLate);
    return link;
}
Link line(long long roundTrip, long long rate, int wakeLateMax = 0, long long burstMillis = 0) {
    Link link;
    link.roundTrip = [roundTrip](long long) { return roundTrip; };
    link.rate = [rate](long long) { return rate; };
    link.wakeLateMax = wakeLateMax;
    link.burstMillis = burstMillis;
    return link;
}

TEST(TerminalFlow, EachKindOfTerminalGetsTheFlushesAndRequestsItsPaceCalls) {
    struct Case {
        const char* name;
        Link link;
        long long stopAt;
        // Over the last 5 s of 10 s of play (125 flushes wanted there):
        int sentMin, sentMax;    // flushes sent
        int askedMin, askedMax;  // of them asked
        int heldMin;             // flushes held back there
        int heldMax;             // flushes held back over the whole run (-1: any)
        long long lagMax;        // median ms beyond the one-way delay a tick waits to be shown
    };
    const Case cases[] = {
        // Answers within a tick: asked every fifth flush, nothing held.
        {"a quick terminal (2 ms)", line(2, 0), -1, 125, 125, 25, 25, 0, 0, 0},
        // A long line with room: every frame goes at once, each a round
        // trip late, asked every fifth flush; only the first frame waits,
        // for the first answer (nothing is known of the line before it).
        {"a slow line (100 ms)", line(100, 0), -1, 125, 125, 25, 25, 0, 2, 0},
        {"a long wide line (300 ms)", line(300, 0), -1, 125, 125, 25, 25, 0, 8, 0},
        // A busy host, every process woken up to 30 ms late, is no queue:
        // a quick terminal stays quick, a long line keeps every frame.
        {"a busy host (wake-ups up to 30 ms late)", line(2, 0, 30), -1, 125, 125, 25, 28, 0, 0, 60},
        {"a busy host behind a long line (200 ms)", line(200, 0, 30), -1, 125, 125, 25, 28, 0, 6, 60},
        // 3,840 bytes a second carries the output: every frame goes.
        {"a 38,400-baud line", line(0, 3840), -1, 125, 125, 25, 25, 0, 10, 40},
        // A line that cannot carry the output: the latest frame goes as
        // each is answered, the ticks between never, and the screen is
        // never far behind.
        {"a 9,600-baud line", line(0, 960), -1, 20, 40, 20, 40, 85, -1, 350},
        {"a long thin line (200 ms at 1,200 bytes a second)", line(200, 1200), -1, 8, 20, 8, 20, 100, -1, 600},
        // One request; a second later the game stops asking and writes
        // every flush as it comes.
        {"a terminal that never answers", local([](int) { return -1LL; }), -1, 125, 125, 0, 0, 0, 25, 0},
        // A busy host wakes everyone late now and then: answers up to two
        // ticks late keep it asked every fifth flush (asking more would
        // load the host more); only the flush right after a late request
        // may wait, and no longer than its answer.
        {"a busy host (answers 5 to 75 ms)",
         local([](int r) { return std::vector<long long>{5, 60, 45, 75, 20, 50}[size_t(r % 6)]; }), -1, 118, 125,
         23, 25, 0, 35, 40},
        // Asked every fifth flush, the 15th request goes at 2,800 ms; a
        // stop follows at once, and whoever had the terminal meanwhile read
        // the answer. The game is not held by it, and learns the
        // terminal's pace again.
        {"an answer lost in a stop", local([](int r) { return r == 14 ? -1LL : 2LL; }), 2840, 125, 125, 25, 25, 0,
         0, 0},
        // The same, but the terminal stood still too and answers only after
        // the continue, 500 ms late: the first request after the stop waits
        // for it (the answers come in order), and then all is as before.
        {"answers that come after a stop", local([](int r) { return r == 14 ? 500LL : 2LL; }), 2840, 125, 125, 25,
         25, 0, 12, 0},
        // A terminal that first answers after 2 s (a screen session
        // attached late, say): the game gave up on it after a second, and
        // asks again once the answer comes.
        {"a terminal that starts answering late", local([](int r) { return r == 0 ? 2000LL : 2LL; }), -1, 125,
         125, 25, 25, 0, 24, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played p = play(true, c.link, 250, c.stopAt);
        const int sent = sentBetween(p, 5000, 10000);
        const int asked = askedBetween(p, 5000, 10000);
        EXPECT_GE(sent, c.sentMin);
        EXPECT_LE(sent, c.sentMax);
        EXPECT_GE(asked, c.askedMin);
        EXPECT_LE(asked, c.askedMax);
        EXPECT_GE(heldBetween(p, 5000, 10000), c.heldMin);
        if (c.heldMax >= 0) {
            EXPECT_LE(p.held, c.heldMax);
        }
        EXPECT_LE(lagBetween(p, 5000, 10000), c.lagMax);
    }
}

// On a line that cannot carry the output, what waits does not grow: the
// screen is as far behind after a minute as after ten seconds.
TEST(TerminalFlow, OnAThinLongLineTheLatestFrameWinsAndTheScreenFallsNoFurtherBehind) {
    const Played p = play(true, line(200, 1200), 1500);
    const long long early = lagBetween(p, 10000, 20000);
    const long long late = lagBetween(p, 50000, 60000);
    EXPECT_LE(early, 600);
    EXPECT_LE(late, early + 100);
    // Frames still go, a few a second, each carrying the latest changes.
    EXPECT_GE(sentBetween(p, 50000, 60000), 20);
    EXPECT_GE(heldBetween(p, 50000, 60000), 200);
}

// On a thin line with no round trip to speak of, the line is always busy
// with the frame on it: a second frame sent before the first is through
// only waits on the line, and a key's frame waits behind it. Frames go one
// at a time, then, however the line lets its bytes go: now and then one
// goes as the frame before it ends, and the screen is no further behind
// than when the game waited for every answer (the medians below are what
// that gave, but for a few ms).
TEST(TerminalFlow, OnAThinLineWithoutARoundTripFramesGoOneAtATime) {
    struct Case {
        const char* name;
        Link link;
        double aheadMax;   // mean ms of line still ahead of a flush when it goes
        long long lagMax;  // median ms a tick waits to be shown
    };
    const Case cases[] = {
        {"a 9,600-baud line", line(0, 960), 10, 285},
        {"1,200 bytes a second", line(0, 1200), 10, 180},
        // A line that saves up 50 ms and lets it go at once (a
        // pseudo-terminal and a relay do) seems wider than it is to an
        // answer that comes right after the one before.
        {"1,200 bytes a second, 10 ms, 50 ms saved up", line(10, 1200, 0, 50), 3, 165},
        {"1,200 bytes a second, 20 ms, 50 ms saved up", line(20, 1200, 0, 50), 3, 155},
        {"the same on a busy host", line(20, 1200, 10, 50), 5, 145},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played p = play(true, c.link, 1500);
        long long ahead = 0;
        int flushes = 0;
        for (size_t i = 0; i < p.sentAt.size(); ++i) {
            if (p.sentAt[i] < 5000) continue;
            ahead += p.aheadOnLine[i];
            ++flushes;
        }
        ASSERT_GT(flushes, 200);
        EXPECT_LE(double(ahead) / flushes, c.aheadMax);
        EXPECT_LE(lagBetween(p, 5000, 60000), c.lagMax);
    }
}

TEST(TerminalFlow, TheMeasuresFollowTheLinkWhenItChanges) {
    // From 20 ms to 250 ms at 4 s, and back at 12 s. The longer round
    // trip first looks like a queue: the latest frame goes as each is
    // answered, the screen a little behind, until it is learnt (within
    // three seconds) and every frame goes again. The shorter one is taken
    // at once.
    Link jump = line(20, 0);
    jump.roundTrip = [](long long t) { return t >= 4000 && t < 12000 ? 250LL : 20LL; };
    const Played j = play(true, jump, 400);
    EXPECT_EQ(sentBetween(j, 2000, 4000), 50);
    EXPECT_GT(heldBetween(j, 4500, 6500), 30);
    EXPECT_LE(lagBetween(j, 4500, 6500), 200);
    EXPECT_EQ(sentBetween(j, 7500, 12000), 112);
    EXPECT_LE(heldBetween(j, 7500, 12000), 4);
    EXPECT_LE(lagBetween(j, 7500, 12000), 0);
    EXPECT_EQ(sentBetween(j, 12500, 16000), 87);
    EXPECT_EQ(heldBetween(j, 12500, 16000), 0);
    EXPECT_LE(askedBetween(j, 12500, 16000), 18);

    // 12,000 bytes a second, then 1,200 from 4 s on, at 100 ms: every
    // frame while the line has room, then the latest frame wins and the
    // screen stays within a fraction of a second of the game. 12,000 again
    // from 20 s: at once the screen is no more behind than the round trip,
    // and every frame goes within ten seconds (once what the full line
    // was seen to take is forgotten).
    Link drop = line(100, 12000);
    drop.rate = [](long long t) { return t < 4000 ? 12000LL : t < 20000 ? 1200LL : 12000LL; };
    const Played d = play(true, drop, 800);
    EXPECT_EQ(sentBetween(d, 2000, 4000), 50);
    EXPECT_EQ(heldBetween(d, 2000, 4000), 0);
    EXPECT_LE(sentBetween(d, 6000, 20000), 100);
    EXPECT_GE(heldBetween(d, 6000, 20000), 250);
    EXPECT_LE(lagBetween(d, 6000, 12000), 450);
    EXPECT_LE(lagBetween(d, 14000, 20000), 450);
    EXPECT_LE(lagBetween(d, 20000, 30000), 100);
    EXPECT_EQ(sentBetween(d, 30000, 32000), 50);
    EXPECT_EQ(heldBetween(d, 30000, 32000), 0);
}

TEST(TerminalFlow, ASilentTerminalIsGivenUpOnAfterASecondAndAgainAfterThreeOnceItHasAnswered) {
    const Played never = play(true, local([](int) { return -1LL; }), 100);
    ASSERT_EQ(never.askedAt.size(), 1u);
    EXPECT_EQ(never.askedAt[0], 0);
    // Held from the first request until a second has passed.
    EXPECT_EQ(sentBetween(never, 1, 1000), 0);
    EXPECT_EQ(sentBetween(never, 1000, 4000), 75);

    // Answered once, then silent: flushes go while the line holds them,
    // then wait, and three seconds after the first unanswered request the
    // game writes every flush again.
    const Played silent = play(true, local([](int r) { return r == 0 ? 2LL : -1LL; }), 200);
    ASSERT_GE(silent.askedAt.size(), 2u);
    const long long firstUnanswered = silent.askedAt[1];
    const long long firstHeld = silent.heldAt.at(0);
    EXPECT_GT(firstHeld, firstUnanswered);
    EXPECT_EQ(sentBetween(silent, firstHeld, firstUnanswered + 3000), 0);
    EXPECT_EQ(sentBetween(silent, firstUnanswered + 3000, firstUnanswered + 4000), 25);
}

TEST(TerminalFlow, AQuickTerminalThatTurnsLateIsHeldTillTheLongerRoundTripIsLearnt) {
    // Quick for 4 s, then a terminal that takes 300 ms for each answer.
    const Played p = play(true, local([](int r) { return r < 22 ? 2LL : 300LL; }), 375);
    EXPECT_LE(askedBetween(p, 0, 4000), 25);
    EXPECT_EQ(heldBetween(p, 0, 4000), 0);
    // At first the late answers look like a queue: the latest frame goes
    // as each is answered, each asked...
    EXPECT_GT(heldBetween(p, 5000, 7000), 40);
    EXPECT_LE(sentBetween(p, 5000, 7000), 10);
    EXPECT_EQ(askedBetween(p, 5000, 7000), sentBetween(p, 5000, 7000));
    // ...until, answers to requests that went alone all late for two
    // seconds, the round trip is known to be longer: every frame again.
    EXPECT_EQ(sentBetween(p, 8000, 15000), 175);
    EXPECT_LE(askedBetween(p, 8000, 15000), 45);

    // Answers 41 to 80 ms late, after quick ones or not, are no queue:
    // asked every fifth flush, and nothing held once the first answer has
    // told what the line holds.
    const Played q = play(true, local([](int r) { return r == 3 ? 2LL : 60LL; }), 250);
    EXPECT_LE(askedBetween(q, 1000, 10000), 45);
    EXPECT_EQ(heldBetween(q, 200, 10000), 0);
    EXPECT_EQ(sentBetween(q, 1000, 10000), 225);
}

// A console that looks for answers only when it flushes finds a quick
// terminal's answer a whole tick (or a millisecond more) after the request:
// it held nothing back, so the terminal is quick.
TEST(TerminalFlow, AnAnswerFoundOnlyWhenTheNextFlushLooksIsQuick) {
    flowOpen(true);
    ASSERT_EQ(flowPlan(0), FlushPlan::sendAndAsk);
    flowSent(true, 1304, 0);
    EXPECT_TRUE(flowHolding());
    flowAnswered(1, 41);
    for (long long t = 41; t < 200; t += 40) {
        EXPECT_EQ(flowPlan(t), FlushPlan::send) << t;
        flowSent(false, 100, t);
    }
    EXPECT_EQ(flowPlan(201), FlushPlan::sendAndAsk);
    flowSent(true, 104, 201);
    EXPECT_EQ(flowAwaited(), 1);
    // The line was seen to take 1,304 bytes in 41 ms: what awaits now is
    // far within it.
    EXPECT_FALSE(flowHolding());
    EXPECT_EQ(flowPlan(241), FlushPlan::send);
    flowSent(false, 100, 241);
    // 45 ms: not quick, but not two ticks late either, so the terminal
    // stays quick: asked again at the fifth flush after the last request.
    flowAnswered(1, 246);
    for (long long t = 281; t < 400; t += 40) {
        EXPECT_EQ(flowPlan(t), FlushPlan::send) << t;
        flowSent(false, 100, t);
    }
    EXPECT_EQ(flowPlan(401), FlushPlan::sendAndAsk);
}

TEST(TerminalFlow, WhereNoAnswerCanComeEveryFlushGoesUnasked) {
    const Played p = play(false, line(2, 0), 100);
    EXPECT_EQ(p.sent, 100);
    EXPECT_EQ(p.asked, 0);
    EXPECT_EQ(flowAwaited(), 0);
    EXPECT_EQ(flowPlan(5000), FlushPlan::send);
}

TEST(TerminalFlow, TheWaitLeftCountsDownToGivingUpOnlyWhileAFlushIsHeld) {
    flowOpen(true);
    EXPECT_EQ(flowWaitLeft(0), -1);
    EXPECT_EQ(flowPlan(0), FlushPlan::sendAndAsk);
    flowSent(true, 1304, 0);
    EXPECT_TRUE(flowHolding());
    EXPECT_EQ(flowAwaited(), 1);
    EXPECT_EQ(flowWaitLeft(300), 700);
    EXPECT_EQ(flowPlan(999), FlushPlan::hold);
    EXPECT_EQ(flowWaitLeft(1200), 0);
    flowAnswered(1, 1100);
    EXPECT_EQ(flowWaitLeft(1200), -1);
    // Answered: the line took 1,304 bytes in 1.1 s. A flush of more than
    // that is held, and later waits are three seconds.
    EXPECT_EQ(flowPlan(1200), FlushPlan::sendAndAsk);
    flowSent(true, 1400, 1200);
    EXPECT_TRUE(flowHolding());
    EXPECT_EQ(flowWaitLeft(1200), 3000);
    // An answer that comes while none is awaited (after a stop) changes
    // nothing but that the terminal answers.
    flowLost();
    EXPECT_EQ(flowAwaited(), 0);
    flowAnswered(1, 1300);
    EXPECT_EQ(flowAwaited(), 0);
    EXPECT_FALSE(flowHolding());
    EXPECT_EQ(flowPlan(1300), FlushPlan::sendAndAsk);
}

// How long the answers still awaited may take, for the way out: a second
// from the request before anything is learnt; then the round trip learnt,
// the time the bytes in flight take at the rate learnt, and
// flowQueueMillis; 0 once overdue or when none is awaited.
TEST(TerminalFlow, TheLastAnswerIsDueARoundTripAfterItsRequest) {
    flowOpen(true);
    EXPECT_EQ(flowLastAnswerDue(0), 0);
    ASSERT_EQ(flowPlan(0), FlushPlan::sendAndAsk);
    flowSent(true, 1000, 0);
    EXPECT_EQ(flowLastAnswerDue(100), flowFirstAnswerWaitMillis - 100);
    // 1,000 bytes answered in 300 ms: a round trip of 300 ms at most, and
    // 1,000 bytes every 300 ms at least.
    flowAnswered(1, 300);
    ASSERT_NE(flowPlan(300), FlushPlan::hold);
    flowSent(true, 100, 300);
    // Due at 300 + 300 + 100 bytes at 3,333 bytes a second (30 ms) + 80.
    EXPECT_EQ(flowLastAnswerDue(350), 300 + 300 + 30 + flowQueueMillis - 350);
    EXPECT_EQ(flowLastAnswerDue(5000), 0);
    flowAnswered(1, 640);
    EXPECT_EQ(flowLastAnswerDue(640), 0);
}

// Many requests may await answers at once, but never more than the ring
// holds: past that, flushes go unasked; and each answer frees its own.
TEST(TerminalFlow, AtMostTheRingsRequestsAwaitAnswers) {
    // A second's round trip, with room: every frame goes, and the ring is
    // never overrun.
    const Played p = play(true, line(1000, 0), 500);
    EXPECT_LE(flowAwaited(), flowMaxAwaited);
    EXPECT_EQ(sentBetween(p, 5000, 20000), 375);
    EXPECT_LE(askedBetween(p, 5000, 20000), 150);
}

}  // namespace
