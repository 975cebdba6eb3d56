// Sleeps that keep to the clock, the same on every console.
//
// The main loop sleeps for what is left of each 40 ms tick, but no timer
// ends exactly when asked: the kernel wakes a sleeper a little late (a
// fraction of a millisecond on a quiet machine, several on a busy one), a
// browser's timers count whole milliseconds and fire late when the page
// draws, and Windows sleeps to its timer's next beat. Every tick that ends
// late would slow the world. So each sleep ends as much earlier as the
// sleeps before it have fallen behind: when every wake-up comes 1 ms late,
// every sleep is set 1 ms short, and the ticks keep to the clock on the
// whole. A sleep that ended early is owed back the same way.
//
// What is owed has a cap, so that a long stall never brings a burst of
// catch-up ticks: one sleep makes up at most half its length (ticks never
// come more than twice as fast as they should), and never more than two
// ticks (80 ms) are owed; a longer stall is lost, not made up. What is owed
// is forgotten when sleeps do not follow one another closely (a title, a
// wait for a key, a stop, a hidden page), and whenever the console calls
// paceForget.
//
// Only the sleeps are kept to the clock: a tick whose work takes 40 ms or
// more asks for no sleep, is followed at once by the next, and is not made
// up either.
//
// Times are milliseconds of any clock that does not go back, as reals, so
// that a clock finer than a millisecond keeps its fractions.
#pragma once

inline constexpr double paceOwedLimit = 80.0;
inline constexpr double paceMadeUpShare = 0.5;
inline constexpr double paceSleepsFollowWithin = 250.0;

// Forgets what is owed: the next sleep starts afresh.
void paceForget();

// Plans a sleep of ms milliseconds (more than 0) asked for at startMillis:
// returns when it should end.
double paceSleepEnd(double startMillis, int ms);

// The sleep paceSleepEnd planned last ended at endedMillis.
void paceSleepEnded(double endedMillis);

// For a timer that counts whole milliseconds: how many to wait when left
// remain until a sleep's end, or 0 when the sleep is over (within a
// millisecond of its end; what that leaves early is owed back).
int paceTimerMillis(double left);
