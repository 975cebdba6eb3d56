#include "console/vt_flow.h"

#include <csignal>

namespace {

// Whether answers can be read at all, and whether the terminal is asked
// now (not while it is taken to be silent).
bool canAskAtAll = false;
bool asking = false;
bool answerEverSeen = false;
// The last answer came within flowQuickAnswerMillis, and none since later
// than flowLateAnswerMillis.
bool quick = false;
// A flush was held back since the last request went: its answer was not
// there when the next flush wanted to go.
bool heldSinceAsked = false;
int flushesUnasked = 0;
// The flushes awaiting answers, and when each was sent: a ring, the oldest
// at oldestAsked. Read by a signal handler on the way out.
volatile std::sig_atomic_t awaited = 0;
int oldestAsked = 0;
long long askedAt[flowFramesInFlight];

int answerWait() { return answerEverSeen ? flowAnswerWaitMillis : flowFirstAnswerWaitMillis; }

}  // namespace

void flowOpen(bool canAsk) {
    canAskAtAll = asking = canAsk;
    answerEverSeen = false;
    quick = false;
    heldSinceAsked = false;
    flushesUnasked = 0;
    awaited = 0;
    oldestAsked = 0;
}

FlushPlan flowPlan(long long nowMillis) {
    if (awaited >= flowFramesInFlight) {
        if (nowMillis - askedAt[oldestAsked] < answerWait()) {
            heldSinceAsked = true;
            return FlushPlan::hold;
        }
        asking = false;
        awaited = 0;
    }
    if (!asking) return FlushPlan::send;
    return !quick || flushesUnasked + 1 >= flowAskQuickEvery ? FlushPlan::sendAndAsk : FlushPlan::send;
}

void flowSent(bool asked, long long nowMillis) {
    if (!asked) {
        ++flushesUnasked;
        return;
    }
    askedAt[(oldestAsked + awaited) % flowFramesInFlight] = nowMillis;
    awaited = awaited + 1;
    flushesUnasked = 0;
    heldSinceAsked = false;
}

void flowAnswered(int answers, long long nowMillis) {
    if (answers <= 0) return;
    answerEverSeen = true;
    asking = canAskAtAll;
    for (int i = 0; i < answers && awaited > 0; ++i) {
        // An answer found only when the next flush wanted to go (a console
        // may look at the input no sooner) held nothing back: it is quick
        // whenever it is found.
        const long long took = nowMillis - askedAt[oldestAsked];
        if (!heldSinceAsked || took <= flowQuickAnswerMillis) quick = true;
        else if (took > flowLateAnswerMillis) quick = false;
        oldestAsked = (oldestAsked + 1) % flowFramesInFlight;
        awaited = awaited - 1;
    }
}

int flowAwaited() { return awaited; }

bool flowHolding() { return awaited >= flowFramesInFlight; }

int flowWaitLeft(long long nowMillis) {
    if (awaited < flowFramesInFlight) return -1;
    const long long left = askedAt[oldestAsked] + answerWait() - nowMillis;
    return left > 0 ? int(left) : 0;
}

void flowLost() {
    awaited = 0;
    quick = false;
    heldSinceAsked = false;
}
