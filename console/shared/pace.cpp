#include "console/shared/pace.h"

#include <cmath>

namespace {

// How far behind the clock the sleeps have come: the sum of how late each
// ended, less what later sleeps made up (negative when they ended early).
double owed = 0.0;
// What the sleep planned last makes up, and when it should end.
double madeUp = 0.0;
double plannedEnd = 0.0;
bool planned = false;
// When the last sleep ended; far in the past when forgotten.
constexpr double never = -1e18;
double lastEnded = never;

}  // namespace

void paceForget() {
    owed = 0.0;
    planned = false;
    lastEnded = never;
}

double paceSleepEnd(double startMillis, int ms) {
    if (startMillis - lastEnded > paceSleepsFollowWithin) owed = 0.0;
    const double most = ms * paceMadeUpShare;
    madeUp = owed < most ? owed : most;
    plannedEnd = startMillis + ms - madeUp;
    planned = true;
    return plannedEnd;
}

void paceSleepEnded(double endedMillis) {
    if (!planned) return;
    planned = false;
    lastEnded = endedMillis;
    owed = owed - madeUp + (endedMillis - plannedEnd);
    if (owed > paceOwedLimit) owed = paceOwedLimit;
    if (owed < -paceOwedLimit) owed = -paceOwedLimit;
}

int paceTimerMillis(double left) {
    if (left < 1.0) return 0;
    return static_cast<int>(std::floor(left + 0.5));
}
