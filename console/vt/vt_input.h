// What every VT terminal shares on the way in: the status request that
// lets the game know what the terminal has taken, and the sorting of what
// the terminal sends into key codes and answers to that request.
//
// After a frame the game asks for the terminal's status (ESC [ 5 n); the
// terminal answers ESC [ 0 n ("all is well") once it has read everything
// sent before the request, so each answer says that a frame has arrived.
// Terminals put the answer into the same stream as the keys, and a key
// never sends it: every ESC [ 0 n found there is taken out and counted,
// whether one was awaited or not, and everything else is a key code, in
// the order it came. An arrow stays three codes.
//
// The answer may come in pieces (a read can cut it anywhere). Bytes that
// could be the start of one (ESC, ESC [, ESC [ 0) at the end of what has
// come are held: the next byte decides, and when none comes within
// inputHoldMillis they are keys after all (the Escape key alone, say).
// A key sequence that only starts like an answer (ESC [ A) is released as
// soon as the byte that differs has come.
//
// All storage is fixed: at most inputCapacity key codes wait; whoever
// reads the terminal takes no more than inputRoom() bytes at a time.
#pragma once

inline constexpr char vtStatusRequest[] = "\x1b[5n";
inline constexpr char vtStatusAnswer[] = "\x1b[0n";

inline constexpr int inputCapacity = 512;
inline constexpr int inputHoldMillis = 50;

// Forgets everything held, waiting and counted.
void inputOpen();

// How many bytes inputTake can take now.
int inputRoom();

// Takes bytes the terminal sent, read at nowMillis (any clock that does
// not go back); at most inputRoom() of them.
void inputTake(const unsigned char* bytes, int length, long long nowMillis);

// True when a key code is waiting at nowMillis: held bytes whose time is up
// are keys from then on.
bool inputKeyReady(long long nowMillis);

// The next key code, 0 to 255; only after inputKeyReady said there is one.
int inputNextKey();

// Milliseconds from nowMillis until held bytes become keys when nothing
// more comes; -1 when nothing is held.
int inputHoldLeft(long long nowMillis);

// The answers found since the last call.
int inputTakeAnswers();
