// What every VT terminal shares on the way out: the pace of the output.
//
// A slow terminal sets the pace of the output, not of the game. After a
// flush the game may ask for the terminal's status (vtStatusRequest, at the
// end of the same write); the terminal answers once it has read everything
// sent before the request (vt_input.h takes the answers out of the keys).
// While flowFramesInFlight flushes await their answers, the next changes
// wait in the screen model, and the flush after the answer sends whatever
// differs from what was last sent. On a slow line (a modem, a thin SSH
// link) the screen so shows the latest frame, a frame or so behind,
// instead of a queue that grows without end, and the world keeps its pace:
// a flush held back costs no time.
//
// Asking costs the game, the terminal and any link between a wake-up, so a
// terminal that keeps up is asked less:
//   - A terminal whose last answer came within flowQuickAnswerMillis (one
//     tick), or before the next flush wanted to go (a console may look for
//     it no sooner), is quick: it is asked after every flowAskQuickEvery-th
//     flush only, the flushes between going out unasked.
//   - A quick terminal stays quick until an answer comes later than
//     flowLateAnswerMillis (two ticks). An answer a little late is the
//     host's doing (a busy machine wakes the game, the terminal and an SSH
//     server late, whatever the line), and asking more would make the
//     host busier still; a slow line is far later than that, since up to
//     flowAskQuickEvery frames stand on it before the answer.
//   - A terminal that is not quick (at first, after any answer later than
//     flowLateAnswerMillis, and after the terminal was lost) is asked after
//     every flush.
// A terminal that has never answered is taken not to answer after
// flowFirstAnswerWaitMillis, one that has answered before after
// flowAnswerWaitMillis (a whole screen on a 9,600-baud line takes two
// seconds): the game stops asking and writes every flush, as to a terminal
// it cannot hear from. An answer that still comes starts the asking again.
//
// This file decides; it reads and writes nothing. Times are milliseconds
// of any clock that does not go back. All storage is fixed.
#pragma once

inline constexpr int flowFramesInFlight = 1;
inline constexpr int flowFirstAnswerWaitMillis = 1000;
inline constexpr int flowAnswerWaitMillis = 3000;
inline constexpr int flowQuickAnswerMillis = 40;
inline constexpr int flowLateAnswerMillis = 80;
inline constexpr int flowAskQuickEvery = 5;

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

// A flush went at nowMillis (something was sent), asked or not.
void flowSent(bool asked, long long nowMillis);

// answers answers to the status request came by nowMillis: each lets one
// more flush go.
void flowAnswered(int answers, long long nowMillis);

// The flushes that await their answers.
int flowAwaited();

// True while a flush would be held: as many flushes as may be in flight
// await their answers.
bool flowHolding();

// Milliseconds from nowMillis until flowPlan gives up on the answers
// awaited, if none comes; -1 while no flush is held.
int flowWaitLeft(long long nowMillis);

// The answers awaited may never come, and the terminal may be another (the
// program was stopped, and whoever had the terminal meanwhile may have read
// them): none is awaited any more, and the terminal's pace is learnt again.
// One that still comes is taken all the same.
void flowLost();
