// What every VT terminal shares on the way out: the pace of the output.
//
// A slow terminal sets the pace of the output, not of the game. After a
// flush the game may ask for the terminal's status (vtStatusRequest, at the
// end of the same write); the terminal answers once it has read everything
// sent before the request (vt_input.h takes the answers out of the keys).
// The bytes in flight are all those sent since the last answered request.
// While more of them await answers than the link holds, the next changes
// wait in the screen model, and the flush after an answer sends whatever
// differs from what was last sent: on a full line (a modem, a thin SSH
// link) the screen shows the latest frame instead of a queue that grows
// without end, and the world keeps its pace (a flush held back costs no
// time). On a long line that is wide enough (another continent) every
// frame goes at once, each a round trip late, without waiting for answers.
//
// What the link holds is learnt from the answers, as TCP BBR learns a path.
// Each answer tells how long its request took, and how many bytes were
// answered since the answer before:
//   - the round trip: the least time an answer took over the last
//     flowRoundTripWindowMillis, less the time its own flush took to send
//     at the rate a full line was last seen to take (on a thin line most
//     of an answer's time is that);
//   - the rate: the most bytes a second the terminal was seen to take over
//     the last flowRateWindowMillis, those answered since the answer before
//     over the time between the two answers (no less than the time between
//     their requests, so that answers read together count for no more than
//     was sent, and no less than flowQuickAnswerMillis: a line that saves
//     up a little and lets it go at once, as a pseudo-terminal or a modem's
//     buffer does, would otherwise seem many times wider than it is);
//   - the link holds rate x round trip. Twice that may be in flight (room
//     for the output to grow, and to find a wider line), 3/2 of it within
//     flowRateWindowMillis of a full line, once that after the first answer
//     alone (it cannot tell a long line from a thin one), and never less
//     than one frame: a flush goes when every byte not yet answered, asked
//     about or not, and a flush as big as the last are within that, and
//     always when nothing awaits an answer. On a thin line with no round
//     trip to speak of, the link holds less than a frame: one frame is on
//     the line at a time, and a key's frame waits behind no other.
// Until the first answer nothing is known: one flush awaits its answer at
// a time.
//
// A full line and a long one both answer late; a full one answers later
// the more is in flight. The line is taken to be full when two answers in
// a row come more than flowQueueMillis later than the round trip; answers
// to requests that went alone (nothing else awaited, nothing unasked
// before them) do not count, since no queue of ours was before them. While
// the line is full it drains: one request awaits at a time, every flush is
// asked, and the rate is learnt again from then on (what the line took
// before is no measure of it now). It is no longer full at the first
// answer within flowQueueMillis of the round trip, or to a request that
// went alone. A busy host that wakes the game, the terminal and an SSH
// server late now and then (tens of milliseconds, whatever the line) is no
// queue: one late answer is not two. The round
// trip itself may grow (a laptop moves from Wi-Fi to a phone): once every
// answer to a request that went alone has been late for
// flowPathChangeMillis, the round trip is learnt again from those answers,
// without waiting for the window to pass, and the queue it looked like is
// forgotten. A shorter one is taken at once.
//
// Asking costs the game, the terminal and any link between a wake-up, so
// the terminal is asked only as often as the measures need:
//   - A terminal whose last answer came within flowQuickAnswerMillis (one
//     tick), or before the next flush wanted to go (a console may look for
//     it no sooner), is quick: it is asked after every flowAskQuickEvery-th
//     flush only, the flushes between going out unasked. It stays quick
//     until an answer comes later than flowLateAnswerMillis (two ticks)
//     after a flush wanted to go.
//   - A full line, and a terminal not yet heard from (at first, and after
//     the terminal was lost), are asked after every flush.
//   - Any other line (a long one) is asked after every
//     flowAskQuickEvery-th flush, or sooner once the bytes not asked about
//     would pass half of rate x round trip.
//   - At most flowMaxAwaited requests await answers; past that, flushes go
//     unasked.
// A terminal that has never answered is taken not to answer after
// flowFirstAnswerWaitMillis, one that has answered before after
// flowAnswerWaitMillis (a whole screen on a 9,600-baud line takes two
// seconds), counted from the oldest request awaited: the game stops asking
// and writes every flush, as to a terminal it cannot hear from. An answer
// that still comes starts the asking again.
//
// This file decides; it reads and writes nothing. Times are milliseconds
// of any clock that does not go back. All storage is fixed.
#pragma once

inline constexpr int flowMaxAwaited = 32;
inline constexpr int flowFirstAnswerWaitMillis = 1000;
inline constexpr int flowAnswerWaitMillis = 3000;
inline constexpr int flowQuickAnswerMillis = 40;
inline constexpr int flowLateAnswerMillis = 80;
inline constexpr int flowAskQuickEvery = 5;
inline constexpr int flowQueueMillis = 80;
inline constexpr int flowRoundTripWindowMillis = 10000;
inline constexpr int flowRateWindowMillis = 10000;
inline constexpr int flowPathChangeMillis = 2000;

// What the next flush does.
enum class FlushPlan {
    hold,        // nothing goes: the changes wait in the screen model
    send,        // what has changed goes, unasked
    sendAndAsk,  // what has changed goes, and the status request after it
};

// Starts afresh. canAsk is false where no answer could ever be read (the
// input is not the terminal the output goes to): every flush is sent, none
// asked.
void flowOpen(bool canAsk);

// What a flush at nowMillis does. Past the wait for a silent terminal's
// answer it gives up on it (and sends).
FlushPlan flowPlan(long long nowMillis);

// A flush of bytes bytes (the request included, when asked) went at
// nowMillis, asked or not. Only flushes that sent something are told.
void flowSent(bool asked, int bytes, long long nowMillis);

// answers answers to the status request came by nowMillis: each tells
// that the bytes up to its request were read.
void flowAnswered(int answers, long long nowMillis);

// The requests whose answers are awaited.
int flowAwaited();

// True while the next flush would be held: an answer is awaited, and the
// bytes not yet answered and the next flush would be more than may be in
// flight.
bool flowHolding();

// Milliseconds from nowMillis until flowPlan gives up on the answers
// awaited, if none comes; -1 while no flush is held.
int flowWaitLeft(long long nowMillis);

// Milliseconds from nowMillis until the answer to the newest request
// awaited is due: its sending, the round trip learnt and the time its bytes
// take at the rate learnt, with flowQueueMillis to spare;
// flowFirstAnswerWaitMillis from its sending before anything is learnt.
// 0 when none is awaited, or when it is overdue. It only reads, so that a
// signal handler may ask it on the way out.
int flowLastAnswerDue(long long nowMillis);

// The answers awaited may never come, and the terminal may be another (the
// program was stopped, and whoever had the terminal meanwhile may have read
// them): none is awaited any more, and the terminal's pace and the link
// are learnt again. One that still comes is taken all the same.
void flowLost();
