// The real game started with its standard streams closed or failing, as a
// shell leaves them after `polejump >&-`, `polejump >/dev/full` or
// `polejump 2>&-`: it says why it cannot play where it can, ends with status
// 1, and nothing it opens takes the number of a closed stream. No terminal
// emulator is needed: the streams are set up here, as the shell would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

enum class Stream { pipe, closed, devNull, devFull, terminal };

struct Case {
    const char* name;
    Stream input, output, errors;
    int status;
    // What standard error says, when it is a pipe.
    const char* said;
};

const Case cases[] = {
    {"standard output closed", Stream::pipe, Stream::closed, Stream::pipe, 1,
     "polejump: no screen: standard output cannot be written: Bad file descriptor\n"},
    {"standard output failing at once", Stream::pipe, Stream::devFull, Stream::pipe, 1,
     "polejump: no screen: standard output cannot be written: No space left on device\n"},
    // The message goes nowhere, and not onto the game's terminal.
    {"standard error closed, on a terminal, without a keyboard", Stream::devNull, Stream::terminal,
     Stream::closed, 1, ""},
    {"standard output and standard error closed", Stream::pipe, Stream::closed, Stream::closed, 1, ""},
};

// Reads what fd holds until its writers have all gone or the deadline.
std::string readToEnd(int fd, std::chrono::milliseconds deadline) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return text;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, int(left.count())) <= 0) continue;
        char buffer[1024];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, size_t(n));
    }
}

// What fd holds now, its writers gone.
std::string readWhatIsThere(int fd) {
    std::string text;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) return text;
        char buffer[1024];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, size_t(n));
    }
}

bool endsWithin(pid_t pid, std::chrono::milliseconds deadline, int& status) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(10000);
    }
}

TEST(StandardStreams, ClosedOrFailingStreamsEndWithStatus1AndAReasonWhereOneCanBeSaid) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int input[2], errors[2];
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(pipe(errors), 0);
        int terminal = -1;
        int terminalHeld = -1;
        std::string terminalName;
        if (c.output == Stream::terminal) {
            terminal = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(terminal, 0);
            ASSERT_EQ(grantpt(terminal), 0);
            ASSERT_EQ(unlockpt(terminal), 0);
            terminalName = ptsname(terminal);
            // Held open here too, so that what the game wrote is still
            // there once it has gone.
            terminalHeld = ::open(terminalName.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(terminalHeld, 0);
        }
        const auto open = [&](Stream stream, int pipeEnd, int flags) {
            switch (stream) {
            case Stream::pipe: return pipeEnd;
            case Stream::devNull: return ::open("/dev/null", flags);
            case Stream::devFull: return ::open("/dev/full", flags);
            case Stream::terminal: return ::open(terminalName.c_str(), O_RDWR);
            case Stream::closed: break;
            }
            return -1;
        };
        const pid_t child = fork();
        if (child == 0) {
            // A session of its own, with the terminal (if any) controlling it.
            setsid();
            const int fds[3] = {open(c.input, input[0], O_RDONLY), open(c.output, -1, O_WRONLY),
                                open(c.errors, errors[1], O_WRONLY)};
            for (int target = 0; target < 3; ++target) {
                if (fds[target] >= 0) dup2(fds[target], 100 + target);
            }
            for (int target = 0; target < 3; ++target) {
                if (fds[target] >= 0) dup2(100 + target, target);
                else close(target);
            }
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            setenv("TERM", "xterm", 1);
            execl(POLEJUMP_PATH, "polejump", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        close(errors[1]);
        const std::string said = readToEnd(errors[0], 10s);
        int status = 0;
        const bool ended = endsWithin(child, 10s, status);
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        const std::string shown = terminal >= 0 ? readWhatIsThere(terminal) : "";
        close(input[1]);
        close(errors[0]);
        if (terminal >= 0) {
            close(terminalHeld);
            close(terminal);
        }
        ASSERT_TRUE(ended) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "") << status;
        EXPECT_EQ(said, c.said);
        if (c.output == Stream::terminal) {
            EXPECT_EQ(shown.find("polejump:"), std::string::npos) << shown;
            EXPECT_NE(shown.find("\x1b[?1049l"), std::string::npos) << "the screen left: " << shown;
        }
    }
}

}  // namespace
