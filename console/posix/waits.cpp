// The waits of the POSIX console, the clock they count by, and the
// self-pipe that wakes them.
//
// The waits are all made by waitFor, on the self-pipe, the input and the
// output's room (or, for a tick's sleep with nothing to watch, a nanosleep
// that a signal cuts short), so nothing ever spins.
//
// Waits use select on macOS and poll (ppoll, for the microsecond) on Linux
// and FreeBSD. macOS poll does not support devices: it reports POLLNVAL for
// a terminal, and a descriptor with no events asked registers nothing;
// select works on terminals everywhere. But select watches only descriptors
// below FD_SETSIZE (1024), and a parent that leaves many open (servers,
// some shells) gives the self-pipe a number past that, where FD_SET writes
// outside the set. Linux and FreeBSD poll take any descriptor and support
// terminals; on macOS a self-pipe past FD_SETSIZE is said on standard
// error, with status 1, before the terminal is touched. A descriptor that a
// wait reports ready, even in error, ends the program only when the read or
// write on it then fails.

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "console/posix/internal.h"

// Written to by the handlers, watched by every wait.
int wakePipe[2] = {-1, -1};

#if defined(__APPLE__)
constexpr bool waitsUseSelect = true;
#else
constexpr bool waitsUseSelect = false;
#endif

// Milliseconds of the monotonic clock. Safe in a signal handler.
long long clockNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The same clock, to the microsecond, for the sleeps' pace.
double clockPrecise() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec / 1000) / 1000.0;
}

// Every wait on a descriptor: for the input to read (wantInput), a byte on
// the self-pipe (wantWake, where there is one) and room to write on the
// output (wantOutput), for at most limitMicros microseconds (-1: as long as
// it takes). Returns how many are ready, 0 when the time is up, -1 with
// errno set (EINTR when a signal came). A descriptor at its end or in error
// counts as ready: the read or write that follows tells. Safe in a signal
// handler.
int waitFor(bool wantInput, bool wantWake, bool wantOutput, long long limitMicros, Ready& ready) {
    ready = Ready{};
    wantWake = wantWake && wakePipe[0] >= 0;
    if constexpr (waitsUseSelect) {
        // Every descriptor here is below FD_SETSIZE: openConsole sees to it.
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int highest = -1;
        const auto watch = [&highest](int fd, fd_set& set) {
            FD_SET(fd, &set);
            if (fd > highest) highest = fd;
        };
        if (wantInput) watch(inputFd, readable);
        if (wantWake) watch(wakePipe[0], readable);
        if (wantOutput) watch(outputFd, writable);
        timeval limit{static_cast<time_t>(limitMicros / 1000000), static_cast<suseconds_t>(limitMicros % 1000000)};
        const int n = select(highest + 1, &readable, &writable, nullptr, limitMicros >= 0 ? &limit : nullptr);
        if (n > 0) {
            ready.input = wantInput && FD_ISSET(inputFd, &readable);
            ready.wake = wantWake && FD_ISSET(wakePipe[0], &readable);
            ready.output = wantOutput && FD_ISSET(outputFd, &writable);
        }
        return n;
    } else {
        pollfd watched[3];
        int count = 0;
        const int inputAt = wantInput ? count++ : -1;
        const int wakeAt = wantWake ? count++ : -1;
        const int outputAt = wantOutput ? count++ : -1;
        if (inputAt >= 0) watched[inputAt] = {inputFd, POLLIN, 0};
        if (wakeAt >= 0) watched[wakeAt] = {wakePipe[0], POLLIN, 0};
        if (outputAt >= 0) watched[outputAt] = {outputFd, POLLOUT, 0};
        timespec limit{static_cast<time_t>(limitMicros / 1000000), static_cast<long>(limitMicros % 1000000) * 1000};
        const int n = ppoll(watched, nfds_t(count), limitMicros >= 0 ? &limit : nullptr, nullptr);
        if (n > 0) {
            ready.input = inputAt >= 0 && watched[inputAt].revents != 0;
            ready.wake = wakeAt >= 0 && watched[wakeAt].revents != 0;
            ready.output = outputAt >= 0 && watched[outputAt].revents != 0;
        }
        return n;
    }
}

// True when every wait can watch fd (or there is no fd: -1).
bool waitsCanWatch(int fd) { return !waitsUseSelect || fd < FD_SETSIZE; }

// Async-signal-safe; keeps errno as it was.
void wakeUp() {
    const int savedErrno = errno;
    if (wakePipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &byte, 1);
    }
    errno = savedErrno;
}

void drainWakePipe() {
    if (wakePipe[0] < 0) return;
    char bytes[64];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

void openWakePipe() {
    if (pipe(wakePipe) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        return;
    }
    for (int fd : wakePipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}
