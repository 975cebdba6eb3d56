#include "console/vt/vt_flow.h"

#include <csignal>

namespace {

// The least or the most of the samples of a window, kept in buckets of a
// second: the window is the last `buckets` of them. Without a sample in
// the window the latest sample stands.
constexpr long long bucketMillis = 1000;

template <int buckets, bool least>
struct Filter {
    long long slot[buckets];  // the bucket's number (time / bucketMillis), -1 for none
    long long value[buckets];
    long long latest;
    bool any;

    void clear() {
        for (long long& s : slot) s = -1;
        any = false;
        latest = 0;
    }
    void add(long long now, long long v) {
        const long long number = now / bucketMillis;
        const int at = int(number % buckets);
        if (slot[at] != number) {
            slot[at] = number;
            value[at] = v;
        } else if (least ? v < value[at] : v > value[at]) {
            value[at] = v;
        }
        latest = v;
        any = true;
    }
    // Whether a sample is in the window.
    bool has(long long now) const {
        const long long number = now / bucketMillis;
        for (long long s : slot)
            if (s >= 0 && s > number - buckets && s <= number) return true;
        return false;
    }
    long long get(long long now) const {
        const long long number = now / bucketMillis;
        bool found = false;
        long long best = latest;
        for (int i = 0; i < buckets; ++i) {
            if (slot[i] < 0 || slot[i] <= number - buckets || slot[i] > number) continue;
            if (!found || (least ? value[i] < best : value[i] > best)) best = value[i];
            found = true;
        }
        return best;
    }
};

// A request awaiting its answer.
struct Request {
    long long sentAt;
    long long bytesTo;  // bytes sent from the start up to its end
    long long bytes;    // those of its own flush
    long long plan;     // the flowPlan call it went with
    bool alone;         // nothing else awaited an answer when it went
};

// Whether answers can be read at all, and whether the terminal is asked
// now (not while it is taken to be silent).
bool canAskAtAll = false;
bool asking = false;
bool answerEverSeen = false;
// The last answer came within flowQuickAnswerMillis or before the next
// flush wanted to go, and none since later than flowLateAnswerMillis.
bool quick = false;
// Answers in a row later than the round trip by more than flowQueueMillis,
// and whether the line is taken to be full.
int lateInARow = 0;
bool full = false;
long long queueSeenAt = -1;
// Since when every answer to a request that went alone has been late
// (-1: the last was not), and the least time those took.
long long aloneLateSince = -1;
long long aloneLateLeast = 0;
// Answers measured since the link was last unknown.
int measured = 0;
Filter<flowRoundTripWindowMillis / bucketMillis, true> roundTrip;  // ms
Filter<flowRateWindowMillis / bucketMillis, false> rate;           // bytes a second
// The same, but for a full line's fresh start: the most the line was seen
// to take, to tell how long a flush takes to send.
Filter<flowRateWindowMillis / bucketMillis, false> lineTakes;
// The bytes that may await answers before the next flush is held.
long long allowed = 0;

long long plans = 0;
long long sentBytes = 0;
long long answeredBytes = 0;
long long lastFlushBytes = 0;
int flushesUnasked = 0;
long long unaskedBytes = 0;
// When the last answer came and when its request went; -1 when the next
// answer is the first of a fresh count.
long long lastAnswerAt = -1;
long long lastAnsweredSentAt = -1;
// The requests awaiting answers: a ring, the oldest at oldestAsked. The
// count is read by a signal handler on the way out.
volatile std::sig_atomic_t awaited = 0;
int oldestAsked = 0;
Request asked[flowMaxAwaited];

int answerWait() { return answerEverSeen ? flowAnswerWaitMillis : flowFirstAnswerWaitMillis; }

const Request& newest() { return asked[(oldestAsked + awaited - 1) % flowMaxAwaited]; }

// rate x round trip, in bytes.
long long linkHolds(long long now) { return rate.get(now) * roundTrip.get(now) / 1000; }

void reckonAllowed(long long now) {
    if (measured == 0) {
        allowed = 0;
        return;
    }
    // A full line drains: one request awaits at a time, each answer
    // then tells the round trip without a queue of ours before it.
    if (full) {
        allowed = 0;
        return;
    }
    // The first answer cannot tell a long line from a thin one; after a
    // queue, what the line takes is known, and less room is left to find
    // more.
    const bool queueLately = queueSeenAt >= 0 && now - queueSeenAt < flowRateWindowMillis;
    const long long quarters = measured < 2 ? 4 : queueLately ? 6 : 8;
    allowed = quarters * linkHolds(now) / 4;
}

// While an answer is awaited, a flush goes only when the bytes not yet
// answered, asked about or not, and one as big as the last would be within
// what may be in flight.
bool holdingNow() { return awaited > 0 && sentBytes - answeredBytes + lastFlushBytes > allowed; }

// Nothing is known of the link any more.
void forgetLink() {
    measured = 0;
    roundTrip.clear();
    rate.clear();
    lineTakes.clear();
    full = false;
    queueSeenAt = -1;
    lateInARow = 0;
    aloneLateSince = -1;
    allowed = 0;
    answeredBytes = sentBytes;
    lastAnswerAt = -1;
    lastAnsweredSentAt = -1;
}

// What one answer, to the oldest request, tells.
void takeAnswer(long long now) {
    const Request& r = asked[oldestAsked];
    const long long took = now - r.sentAt;
    // An answer found only when the next flush wanted to go (a console may
    // look at the input no sooner) held nothing back: it is quick whenever
    // it is found.
    if (took <= flowQuickAnswerMillis || r.plan == plans) quick = true;
    else if (took > flowLateAnswerMillis) quick = false;

    // The bytes answered since the last answer, over the time they took to
    // be answered, and no less than the time they took to be sent, nor than
    // a tick: bytes a line saved up and let go at once tell how big its
    // buffer is, not how fast it carries them.
    long long over = took;
    // Answers further apart than their requests went: the line sets their
    // pace.
    bool linePaced = false;
    if (lastAnswerAt >= 0) {
        over = now - lastAnswerAt;
        const long long sentOver = r.sentAt - lastAnsweredSentAt;
        linePaced = 4 * over > 5 * sentOver;
        if (sentOver > over) over = sentOver;
    }
    if (over < flowQuickAnswerMillis) over = flowQuickAnswerMillis;
    const long long delivered = (r.bytesTo - answeredBytes) * 1000 / over;

    // The round trip: the time taken but for sending the request's own
    // flush at the most the line was seen to take while it was full (on a
    // thin line that is most of the time taken).
    long long trip = took;
    const long long lineRate = measured > 0 && lineTakes.has(now) ? lineTakes.get(now) : 0;
    if (lineRate > 0) trip -= r.bytes * 1000 / lineRate;
    if (trip < 0) trip = 0;
    roundTrip.add(now, trip);
    const bool late = trip - roundTrip.get(now) > flowQueueMillis;
    // An answer to a request that went alone had no queue of ours to wait
    // for, however late: the line has drained.
    lateInARow = late && !r.alone ? lateInARow + 1 : 0;
    if (!full && lateInARow >= 2) {
        // A queue: what the line took before is no measure of it now.
        full = true;
        queueSeenAt = now;
        rate.clear();
    }
    if (lateInARow == 0) full = false;
    rate.add(now, delivered);
    // Only a full line's answers come at the pace of the line, and only
    // when they come further apart than their requests went: others come
    // at the pace of the output, and one to a request that went alone at
    // the pace of its own round trip.
    if (full && !r.alone && linePaced) lineTakes.add(now, delivered);

    if (!late) {
        aloneLateSince = -1;
    } else if (r.alone) {
        if (aloneLateSince < 0 || trip < aloneLateLeast) aloneLateLeast = trip;
        if (aloneLateSince < 0) aloneLateSince = r.sentAt;
        if (now - aloneLateSince >= flowPathChangeMillis) {
            // Late with nothing before them to wait for: the round trip
            // itself is longer now, and what looked like a queue was not.
            roundTrip.clear();
            roundTrip.add(now, aloneLateLeast);
            aloneLateSince = -1;
            lateInARow = 0;
            full = false;
            queueSeenAt = -1;
        }
    }

    ++measured;
    answeredBytes = r.bytesTo;
    lastAnswerAt = now;
    lastAnsweredSentAt = r.sentAt;
    oldestAsked = (oldestAsked + 1) % flowMaxAwaited;
    awaited = awaited - 1;
}

}  // namespace

void flowOpen(bool canAsk) {
    canAskAtAll = asking = canAsk;
    answerEverSeen = false;
    quick = false;
    plans = 0;
    sentBytes = 0;
    lastFlushBytes = 0;
    flushesUnasked = 0;
    unaskedBytes = 0;
    awaited = 0;
    oldestAsked = 0;
    forgetLink();
}

FlushPlan flowPlan(long long nowMillis) {
    ++plans;
    if (awaited > 0 && nowMillis - asked[oldestAsked].sentAt >= answerWait()) {
        // A silent terminal: whatever it read is taken as read.
        asking = false;
        awaited = 0;
        answeredBytes = sentBytes;
        lastAnswerAt = -1;
    }
    if (!asking) return FlushPlan::send;
    reckonAllowed(nowMillis);
    if (holdingNow()) return FlushPlan::hold;
    if (awaited >= flowMaxAwaited) return FlushPlan::send;
    const bool every = flushesUnasked + 1 >= flowAskQuickEvery;
    if (measured == 0 || full) return FlushPlan::sendAndAsk;
    if (quick) return every ? FlushPlan::sendAndAsk : FlushPlan::send;
    const bool enoughUnasked = 2 * (unaskedBytes + lastFlushBytes) > linkHolds(nowMillis);
    return every || enoughUnasked ? FlushPlan::sendAndAsk : FlushPlan::send;
}

void flowSent(bool askedToo, int bytes, long long nowMillis) {
    if (bytes < 0) bytes = 0;
    const bool alone = sentBytes == answeredBytes && awaited == 0;
    sentBytes += bytes;
    lastFlushBytes = bytes;
    if (!askedToo || awaited >= flowMaxAwaited) {
        ++flushesUnasked;
        unaskedBytes += bytes;
        return;
    }
    asked[(oldestAsked + awaited) % flowMaxAwaited] = Request{nowMillis, sentBytes, bytes, plans, alone};
    awaited = awaited + 1;
    flushesUnasked = 0;
    unaskedBytes = 0;
}

void flowAnswered(int answers, long long nowMillis) {
    if (answers <= 0) return;
    answerEverSeen = true;
    asking = canAskAtAll;
    if (awaited == 0) {
        // None was awaited (after a stop, or from a terminal given up on):
        // counting starts again from here.
        answeredBytes = sentBytes;
        lastAnswerAt = -1;
        return;
    }
    for (int i = 0; i < answers && awaited > 0; ++i) takeAnswer(nowMillis);
    reckonAllowed(nowMillis);
}

int flowAwaited() { return awaited; }

bool flowHolding() { return asking && holdingNow(); }

int flowWaitLeft(long long nowMillis) {
    if (!flowHolding()) return -1;
    const long long left = asked[oldestAsked].sentAt + answerWait() - nowMillis;
    return left > 0 ? int(left) : 0;
}

int flowLastAnswerDue(long long nowMillis) {
    if (awaited <= 0) return 0;
    const Request& r = newest();
    long long expected = flowFirstAnswerWaitMillis;
    if (measured > 0) {
        const long long takes = rate.get(nowMillis);
        const long long inFlight = r.bytesTo - answeredBytes;
        expected = roundTrip.get(nowMillis) + flowQueueMillis;
        if (takes > 0 && inFlight > 0) expected += inFlight * 1000 / takes;
    }
    const long long left = r.sentAt + expected - nowMillis;
    return left <= 0 ? 0 : left > flowAnswerWaitMillis ? flowAnswerWaitMillis : int(left);
}

void flowLost() {
    awaited = 0;
    quick = false;
    forgetLink();
}
