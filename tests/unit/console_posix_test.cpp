// The POSIX console itself, run in a child process over pipes or a pseudo
// terminal, with signals arriving while it reads and writes.
//
// The file defines poll itself (as macOS has it, below); glibc's fortified
// headers define poll inline, which Clang takes for a second definition.
// Nothing here needs the fortified checks: the game is built with them.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/support/terminal_modes.h"

// poll as macOS has it, for the console in a child that asks for it: it
// does not support devices, so a terminal (any character device) is
// reported at once as POLLNVAL, whatever it holds; other descriptors are
// polled as usual. A stand-in, since the tests run on Linux only: the rule
// it holds the console to is that no wait of its relies on poll.
namespace {
bool pollAsOnMacos = false;
}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeoutMillis) {
    if (pollAsOnMacos) {
        int devices = 0;
        for (nfds_t i = 0; i < count; ++i) {
            struct stat status{};
            if (fds[i].fd >= 0 && fstat(fds[i].fd, &status) == 0 && S_ISCHR(status.st_mode)) {
                fds[i].revents = POLLNVAL;
                ++devices;
            } else {
                fds[i].revents = 0;
            }
        }
        if (devices > 0) return devices;
    }
    timespec limit{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000000L};
    return ppoll(fds, count, timeoutMillis < 0 ? nullptr : &limit, nullptr);
}

namespace {

using testsupport::expectGameModes;
using testsupport::sameModes;

using namespace std::chrono_literals;

// Starts body in a child with the given standard input and output. The
// child ends with status 0 when body returns.
pid_t runChild(int input, int output, const std::function<void()>& body,
               const std::function<void()>& prepare = {}) {
    // What the test program has printed but not yet written would be
    // written again by a child that exits through exit(), into its terminal.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (prepare) prepare();
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        // Nothing else of the parent's: its pipe ends would keep ours open.
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
        body();
        _exit(0);
    }
    return pid;
}

int waitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits for the child's end until the deadline; true when it has ended,
// with its status. A child still running then is left running.
bool endsWithin(pid_t pid, std::chrono::milliseconds deadline, int& status) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return true;
        if (got < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(10000);
    }
}

// Reads from fd until text holds needle or the deadline passes.
bool readUntil(int fd, std::string& text, const std::string& needle,
               std::chrono::milliseconds deadline = 5s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (text.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, int(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return text.find(needle) != std::string::npos;
        text.append(buffer, size_t(n));
    }
    return true;
}

// Reads everything until the other end is closed.
std::string readAll(int fd) {
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, size_t(n));
    }
}

void pesterWithSignals(pid_t pid, int times) {
    for (int i = 0; i < times; ++i) {
        kill(pid, SIGWINCH);
        kill(pid, SIGCONT);
    }
}

TEST(PosixConsole, ReadKeyWaitsThroughSignalsAndReturnsEveryByteValue) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = runChild(in[0], out[1], [] {
        openConsole();
        printText("ready\n");
        sleepMillis(0);
        for (;;) {
            printText("%d\n", readKey());
            sleepMillis(0);
        }
    });
    close(in[0]);
    close(out[1]);
    std::string text;
    ASSERT_TRUE(readUntil(out[0], text, "ready\n"));

    std::string expected = "ready\n";
    for (int code = 0; code < 256; ++code) {
        // Signals land while the child waits for this byte.
        pesterWithSignals(child, 3);
        const unsigned char byte = static_cast<unsigned char>(code);
        ASSERT_EQ(write(in[1], &byte, 1), 1);
        expected += std::to_string(code) + "\n";
        ASSERT_TRUE(readUntil(out[0], text, expected)) << text.substr(text.size() > 40 ? text.size() - 40 : 0);
    }
    EXPECT_EQ(text, expected) << "nothing else is written when the output is not a terminal";

    // Input at its end: the program ends quietly, with status 0.
    close(in[1]);
    const int status = waitStatus(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]);
}

TEST(PosixConsole, OutputArrivesWholeThroughSignalsAndShortWrites) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    constexpr int lineCount = 20000;  // far more than a pipe holds
    const pid_t child = runChild(in[0], out[1], [] {
        openConsole();
        for (int i = 0; i < lineCount; ++i) printText("line %06d of the output\n", i);
        sleepMillis(0);
    });
    close(in[0]);
    close(out[1]);
    std::string text;
    char buffer[1024];
    for (int reads = 0;; ++reads) {
        // The child is blocked on the full pipe most of the time.
        if (reads % 4 == 0) pesterWithSignals(child, 2);
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    const int status = waitStatus(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string expected;
    char line[64];
    for (int i = 0; i < lineCount; ++i) {
        std::snprintf(line, sizeof line, "line %06d of the output\n", i);
        expected += line;
    }
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << "output lost, doubled or reordered";
    close(in[1]);
    close(out[0]);
}

TEST(PosixConsole, OutputThatIsNotATerminalGetsThePlainStream) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = runChild(in[0], out[1], [] {
        openConsole();
        clearConsole();
        printText("title\n");
        sleepMillis(0);
        for (int frame = 0; frame < 2; ++frame) {
            cursorToTopLeft();
            printText("frame\n");
            sleepMillis(0);
            printText("status %d ", frame);
        }
        sleepMillis(0);
    });
    close(in[0]);
    close(out[1]);
    std::string text;
    readUntil(out[0], text, "status 1 ");
    // Every frame whole, as written: no differences for a file or a pipe.
    EXPECT_EQ(text, "\x1b[H\x1b[2Jtitle\n\x1b[Hframe\nstatus 0 \x1b[Hframe\nstatus 1 ");
    EXPECT_TRUE(WIFEXITED(waitStatus(child)));
    close(in[1]);
    close(out[0]);
}

// Output to a pipe whose reader has gone: never SIGPIPE. Before anything
// reached it there is no screen, a failure said on standard error; once
// the game has been seen, the terminal has gone, and the end is quiet.
TEST(PosixConsole, OutputToAClosedPipeFailsBeforeAnythingIsShownAndEndsQuietlyAfter) {
    struct Case {
        const char* name;
        bool shownFirst;  // the reader takes the first frame before it goes
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"closed from the start", false, 1, "polejump: no screen: standard output cannot be written: Broken pipe\n"},
        {"closed after the first frame", true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int in[2], out[2], err[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        if (!c.shownFirst) close(out[0]);
        const int errWrite = err[1];
        const pid_t child = runChild(in[0], out[1], [] {
            openConsole();
            printText("first frame\n");
            sleepMillis(0);
            readKey();
            for (;;) {
                printText("nobody reads this\n");
                sleepMillis(0);
            }
        }, [errWrite] { dup2(errWrite, STDERR_FILENO); });
        close(in[0]);
        close(out[1]);
        close(err[1]);
        if (c.shownFirst) {
            std::string text;
            EXPECT_TRUE(readUntil(out[0], text, "first frame\n")) << text;
            close(out[0]);
            // The next frame, after this key, finds nobody.
            ASSERT_EQ(write(in[1], "k", 1), 1);
        }
        const std::string errors = readAll(err[0]);
        close(err[0]);
        const int status = waitStatus(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "") << status;
        EXPECT_EQ(errors, c.message);
        close(in[1]);
    }
}

// A pseudo terminal whose other end the test holds: the child makes it its
// controlling terminal, so resizes and hang-ups reach it as they would.
struct PseudoTerminal {
    int master = -1;
    int slave = -1;
    std::string slaveName;

    PseudoTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slaveName = ptsname(master);
        slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    bool ok() const { return master >= 0 && slave >= 0; }
    // Everything written to the terminal, once the child has gone: the
    // test's own end is closed, and the master reads until the hang-up that
    // comes when nobody holds the terminal any more.
    std::string readToTheEnd() {
        close(slave);
        slave = -1;
        return readAll(master);
    }
    void setSize(int columns, int lines) const {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(lines);
        ioctl(master, TIOCSWINSZ, &size);
    }
    // In the child: a session of its own with this terminal controlling it.
    std::function<void()> takeControl() const {
        return [name = slaveName] {
            setsid();
            const int fd = open(name.c_str(), O_RDWR);
            if (fd < 0) _exit(126);
            ioctl(fd, TIOCSCTTY, 0);
        };
    }
};

// A child on a pseudo terminal of its own, its controlling terminal and its
// standard input and output; what it writes on standard error comes to
// said(). The test reads the screen into text; a child still there at the
// end of the test is ended by SIGTERM.
class TerminalChild {
public:
    PseudoTerminal pty;
    std::string text;

    // columns 0: the size the pseudo terminal comes with.
    explicit TerminalChild(int columns = 0, int lines = 0) {
        if (columns > 0) pty.setSize(columns, lines);
    }
    ~TerminalChild() {
        if (child_ > 0) {
            kill(child_, SIGTERM);
            waitStatus(child_);
        }
        if (said_ >= 0) close(said_);
    }
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    bool ok() const { return pty.ok(); }
    // Starts body; prepare runs in the child once it has taken the terminal.
    // input: another standard input than the terminal.
    void start(const std::function<void()>& body, const std::function<void()>& prepare = {},
               int input = -1) {
        int err[2];
        if (pipe(err) != 0) return;
        child_ = runChild(input >= 0 ? input : pty.slave, pty.slave, body,
                          [takeControl = pty.takeControl(), err, &prepare] {
            takeControl();
            dup2(err[1], STDERR_FILENO);
            if (prepare) prepare();
        });
        close(err[1]);
        said_ = err[0];
    }
    pid_t pid() const { return child_; }
    int said() const { return said_; }
    // Reads the terminal into text until it holds needle or the deadline.
    bool read(const std::string& needle, std::chrono::milliseconds deadline = 5s) {
        return readUntil(pty.master, text, needle, deadline);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Waits for the child's end; its status.
    int end() {
        const int status = waitStatus(child_);
        child_ = -1;
        return status;
    }

private:
    pid_t child_ = -1;
    int said_ = -1;
};

constexpr int fatalSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGABRT,
                                SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,
                                SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};

// In the child, before the console opens: the default action for every
// fatal signal, whatever the test program had (a sanitizer's handlers).
void defaultFatalActions() {
    for (int sig : fatalSignals) signal(sig, SIG_DFL);
}

// The terminal starts in modes a game must change every way: no OPOST, IXON
// and IEXTEN on, no ISIG, VMIN and VTIME of its own, and a flag the game
// has no business with.
void oddModes(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    t.c_oflag &= ~tcflag_t(OPOST | ONLCR);
    t.c_iflag |= IXON | IXANY;
    t.c_lflag |= IEXTEN | ICANON | ECHO;
    t.c_lflag &= ~tcflag_t(ISIG);
    t.c_lflag ^= ECHOCTL;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 3;
    tcsetattr(fd, TCSANOW, &t);
}

// In the child: the console opened on a terminal with room for the game,
// and a first screen drawn from its top-left corner.
void openAndDraw(const char* screen) {
    openConsole();
    waitForRoom(60, 21);
    cursorToTopLeft();
    printText("%s", screen);
}

// Every signal whose default ends the process, sent while the game waits
// for a key, and a fault in the program itself: the terminal is restored
// and the program still ends by that signal; a fault ends it as the fault
// would have, not by a signal sent again.
//
// qemu-user takes SIGSEGV, SIGBUS, SIGFPE and SIGILL for faults of its own,
// and one of them sent from outside can reach the program as a fault (seen
// under qemu-aarch64: a sent SIGFPE ending it by SIGSEGV, 2 runs in 100).
// Under an emulator (the cross builds' ctest sets POLEJUMP_EMULATED) those
// four are left to the native runs when sent; the real fault still runs there.
TEST(PosixConsole, FatalSignalsAndAFaultRestoreTheTerminalAndStillEndTheProgram) {
    struct Case {
        int sig;
        bool fault;  // the program's own, not sent
    };
    std::vector<Case> cases;
    for (int sig : fatalSignals) cases.push_back({sig, false});
    cases.push_back({SIGSEGV, true});
    const bool emulated = std::getenv("POLEJUMP_EMULATED") != nullptr;
    for (const Case& c : cases) {
        const int sig = c.sig;
        if (emulated && !c.fault && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL)) continue;
        SCOPED_TRACE(std::string(strsignal(sig)) + (c.fault ? ", a fault" : ", sent"));
        TerminalChild game;
        ASSERT_TRUE(game.ok());
        oddModes(game.pty.slave);
        termios before{};
        ASSERT_EQ(tcgetattr(game.pty.slave, &before), 0);
        game.start([fault = c.fault] {
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            openConsole();
            printText("ready");
            sleepMillis(0);
            if (fault) *static_cast<volatile char*>(page) = 1;
            readKey();  // signals land while it waits
            std::abort();
        }, [] {
            defaultFatalActions();
            rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
        });
        ASSERT_TRUE(game.read("ready"));
        if (!c.fault) {
            termios during{};
            ASSERT_EQ(tcgetattr(game.pty.slave, &during), 0);
            expectGameModes(during, before);
            kill(game.pid(), sig);
        }
        const int status = game.end();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        termios after{};
        ASSERT_EQ(tcgetattr(game.pty.slave, &after), 0);
        EXPECT_TRUE(sameModes(after, before));
        game.read("\x1b[?1049l", 1s);
        const size_t ready = game.text.find("ready");
        EXPECT_NE(game.text.find("\x1b[?25h\x1b[?1049l", ready), std::string::npos)
            << "cursor shown and alternate screen left";
    }
}

// What was there before the game (a sanitizer's or a debugger's handler)
// gets the signal after the terminal is restored, with the fault's own
// address for a fault. An inherited ignore stays ignored.
char* pageAddress = nullptr;

void previousHandler(int sig, siginfo_t* info, void*) {
    termios now{};
    tcgetattr(STDIN_FILENO, &now);
    char line[128];
    const int length = std::snprintf(line, sizeof line, "\nprevious %d %s %s\n", sig,
                                     (now.c_lflag & ECHO) != 0 ? "restored" : "game-modes",
                                     info->si_addr == pageAddress ? "at-the-fault" : "elsewhere");
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, line, size_t(length));
    _exit(42);
}

TEST(PosixConsole, TheActionFromBeforeTheGameGetsTheSignalAfterTheRestore) {
    struct Case {
        int sig;
        bool fault;
    };
    for (const Case c : {Case{SIGSEGV, true}, Case{SIGUSR1, false}, Case{SIGABRT, false}}) {
        SCOPED_TRACE(strsignal(c.sig));
        TerminalChild game;
        ASSERT_TRUE(game.ok());
        game.start([c] {
            pageAddress = static_cast<char*>(
                mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            struct sigaction action{};
            action.sa_sigaction = previousHandler;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            sigaction(c.sig, &action, nullptr);
            // SIGTERM ignored as the game starts: it stays ignored.
            signal(SIGTERM, SIG_IGN);
            openConsole();
            struct sigaction term{};
            sigaction(SIGTERM, nullptr, &term);
            printText("ready, SIGTERM %s", term.sa_handler == SIG_IGN ? "ignored" : "handled");
            sleepMillis(0);
            if (c.fault) *static_cast<volatile char*>(static_cast<void*>(pageAddress)) = 1;
            readKey();
            _exit(3);
        });
        ASSERT_TRUE(game.read("ready, SIGTERM "));
        EXPECT_TRUE(game.read("ready, SIGTERM ignored")) << game.text;
        if (!c.fault) kill(game.pid(), c.sig);
        const int status = game.end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
        game.read("previous", 1s);
        game.read("\n", 1s);
        const std::string expected = "previous " + std::to_string(c.sig) + " restored ";
        EXPECT_NE(game.text.find(expected), std::string::npos) << game.text;
        if (c.fault) {
            EXPECT_NE(game.text.find("at-the-fault"), std::string::npos) << game.text;
        }
    }
}

TEST(PosixConsole, TooSmallATerminalWaitsWithANoticeUntilItGrows) {
    TerminalChild game(40, 15);
    ASSERT_TRUE(game.ok());
    game.start([] {
        openAndDraw("resumed");
        sleepMillis(0);
        readKey();
    });
    std::string& text = game.text;
    // Cut to the 40 columns there are.
    ASSERT_TRUE(game.read("\x1b[H\x1b[2JMake the terminal at least 60x21 to play"));
    EXPECT_EQ(text.find("play."), std::string::npos);

    text.clear();
    game.pty.setSize(59, 30);  // one column short: still waiting, the notice redrawn
    ASSERT_TRUE(game.read("Make the terminal at least 60x21 to play."));
    EXPECT_EQ(text.rfind("\x1b[H\x1b[2JMake", 0), 0u) << "nothing more of the cut notice";
    EXPECT_EQ(text.find("resumed"), std::string::npos);

    text.clear();
    game.pty.setSize(60, 21);
    ASSERT_TRUE(game.read("resumed"));
    EXPECT_EQ(text.rfind("\x1b[H\x1b[2Jresumed", 0), 0u) << "the next output starts from blank";
}

TEST(PosixConsole, LargeEnoughTerminalGetsAWholeFirstScreenThenOnlyChanges) {
    TerminalChild game(60, 21);
    ASSERT_TRUE(game.ok());
    game.start([] {
        openAndDraw("frame one");
        sleepMillis(0);
        cursorToTopLeft();
        printText("frame two");
        sleepMillis(0);
        readKey();
    });
    // The test is the terminal: it answers the status request that ends
    // each flush, and the next frame comes only after the answer.
    ASSERT_TRUE(game.read("frame one\x1b[5n"));
    EXPECT_FALSE(game.read("two", 200ms)) << "sent before the answer";
    game.send("\x1b[0n");
    ASSERT_TRUE(game.read("two\x1b[5n"));
    // No notice; the first frame on an erased screen, then three cells
    // rewritten after three backspaces.
    EXPECT_EQ(game.text, "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2Jframe one\x1b[5n\b\b\btwo\x1b[5n");
}

// Input that has ended, or cannot be read, before the first key: there is
// no keyboard, and that is a failure. After a key, the end is quiet.
TEST(PosixConsole, NoKeyboardIsAFailureWithOneLineOnStandardError) {
    struct Case {
        const char* name;
        std::function<int()> input;  // the child's standard input; -1: closed
        int status;
        std::string message;
    };
    const auto pipeWith = [](const char* text) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        if (write(fds[1], text, std::strlen(text)) < 0) return -1;
        close(fds[1]);
        return fds[0];
    };
    const Case cases[] = {
        {"/dev/null", [] { return open("/dev/null", O_RDONLY); }, 1,
         "polejump: no keyboard: standard input has ended\n"},
        {"an empty pipe, closed", [&] { return pipeWith(""); }, 1,
         "polejump: no keyboard: standard input has ended\n"},
        {"a directory", [] { return open("/", O_RDONLY | O_DIRECTORY); }, 1,
         "polejump: no keyboard: standard input cannot be read: Is a directory\n"},
        {"closed", [] { return -1; }, 1,
         "polejump: no keyboard: standard input cannot be read: Bad file descriptor\n"},
        {"one key, then the end", [&] { return pipeWith("k"); }, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int input = c.input();
        const bool closed = input < 0;
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        const int errWrite = err[1];
        const pid_t child = runChild(closed ? STDIN_FILENO : input, out[1], [closed] {
            if (closed) close(STDIN_FILENO);
            openConsole();
            printText("title\n");
            for (;;) {
                printText("key %d\n", readKey());
                sleepMillis(0);
            }
        }, [errWrite] { dup2(errWrite, STDERR_FILENO); });
        if (!closed) close(input);
        close(out[1]);
        close(err[1]);
        const std::string output = readAll(out[0]);
        const std::string errors = readAll(err[0]);
        close(out[0]);
        close(err[0]);
        const int status = waitStatus(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
        EXPECT_EQ(errors, c.message);
        EXPECT_EQ(output.find("key 107\n") != std::string::npos, c.status == 0) << output;
    }
}

// On a terminal the message comes after the terminal is given back.
TEST(PosixConsole, NoKeyboardIsSaidOnTheRestoredTerminal) {
    TerminalChild game;
    ASSERT_TRUE(game.ok());
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    game.start([] {
        openConsole();
        printText("title");
        readKey();
        std::abort();
    }, [slave = game.pty.slave] { dup2(slave, STDERR_FILENO); }, null);
    close(null);
    const std::string& text = game.text;
    EXPECT_TRUE(game.read("standard input has ended\r\n"));
    const int status = game.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const size_t left = text.find("\x1b[?25h\x1b[?1049l");
    const size_t message = text.find("polejump: no keyboard: standard input has ended\r\n");
    ASSERT_NE(left, std::string::npos) << text;
    ASSERT_NE(message, std::string::npos) << text;
    EXPECT_LT(left, message) << "the message must not land on the game's screen";
}

// A terminal that cannot move the cursor gets nothing, not a screen of
// escape sequences: one line on standard error and status 1. Every other
// TERM, unset and empty included, gets the game.
TEST(PosixConsole, ADumbTerminalIsLeftUntouchedAndEveryOtherTermPlays) {
    struct Case {
        const char* term;  // nullptr: unset
        bool plays;
    };
    for (const Case c : {Case{"dumb", false}, Case{nullptr, true}, Case{"", true}, Case{"xterm", true},
                         Case{"screen", true}, Case{"dumber", true}}) {
        SCOPED_TRACE(c.term == nullptr ? "unset" : c.term);
        TerminalChild game;
        ASSERT_TRUE(game.ok());
        oddModes(game.pty.slave);
        termios before{};
        ASSERT_EQ(tcgetattr(game.pty.slave, &before), 0);
        game.start([] {
            openConsole();
            printText("title");
            sleepMillis(0);
            std::exit(0);
        }, [term = c.term] {
            if (term == nullptr) unsetenv("TERM");
            else setenv("TERM", term, 1);
        });
        const std::string errors = readAll(game.said());
        const int status = game.end();
        termios after{};
        ASSERT_EQ(tcgetattr(game.pty.slave, &after), 0);
        EXPECT_TRUE(sameModes(after, before));
        const std::string text = game.pty.readToTheEnd();
        if (c.plays) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(errors, "");
            // The game's screen is erased before it is left: a terminal
            // without an alternate screen is left blank, not with the game.
            // The frame ends with a status request, which nobody answers here.
            EXPECT_EQ(text, "\x1b[?1049h\x1b[?25ltitle\x1b[5n\x18\x1b[H\x1b[2J\x1b[?25h\x1b[?1049l");
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_EQ(errors,
                      "polejump: this terminal (TERM=dumb) cannot move the cursor; run it in a "
                      "terminal emulator such as xterm, or in tmux\n");
            EXPECT_EQ(text, "") << "written to a dumb terminal";
        }
    }
}

// Started in the background of its terminal where no stop can take (an
// orphaned process group: the kernel discards SIGTTOU there, as it is
// ignored after a nohup-style start), the game writes nothing and changes no
// mode; handed the terminal without any signal, as a shell's `fg` hands it
// to a job that is running, it takes the screen.
TEST(PosixConsole, InTheBackgroundNothingIsTouchedUntilTheTerminalIsHandedOver) {
    TerminalChild game;
    ASSERT_TRUE(game.ok());
    PseudoTerminal& pty = game.pty;
    oddModes(pty.slave);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    int hand[2];
    ASSERT_EQ(pipe(hand), 0);
    game.start([] {
        openConsole();
        clearConsole();
        printText("title");
        for (;;) {
            const int key = readKey();
            printText("[%c]", key);
        }
    }, [name = pty.slaveName, hand] {
        // A process group of its own holds the foreground until the test
        // says, then hands the terminal to the game's.
        const pid_t holder = fork();
        if (holder == 0) {
            setpgid(0, 0);
            const int fd = open(name.c_str(), O_RDWR);
            char byte = 0;
            if (read(hand[0], &byte, 1) == 1) tcsetpgrp(fd, getsid(0));
            _exit(0);
        }
        setpgid(holder, holder);
        const int fd = open(name.c_str(), O_RDWR);
        tcsetpgrp(fd, holder);
        close(fd);
    });
    close(hand[0]);

    // Watched for a while: nothing written, no mode changed, not stopped.
    const std::string& text = game.text;
    EXPECT_FALSE(game.read("\x1b", 500ms)) << text;
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
    EXPECT_TRUE(sameModes(during, before));
    int status = 0;
    EXPECT_EQ(waitpid(game.pid(), &status, WNOHANG | WUNTRACED), 0) << "stopped or ended: " << status;

    ASSERT_EQ(write(hand[1], "h", 1), 1);
    ASSERT_TRUE(game.read("title")) << text;
    ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
    expectGameModes(during, before);
    game.send("k");
    ASSERT_TRUE(game.read("[k]")) << text;
    // Game mode first, then the screen from blank, and the key on it.
    EXPECT_EQ(text.rfind("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.rfind("\x1b[2J") + 4), "title\x1b[5n[k]") << text;

    close(hand[1]);
}

// What was written from the last time the screen was cleared on.
std::string lastScreen(const std::string& text) {
    const size_t clear = text.rfind("\x1b[H\x1b[2J");
    return clear == std::string::npos ? text : text.substr(clear);
}

// The resumed flag: set by a stop and continue in game mode and by a wait
// for room, not by a resize that leaves room; cleared by reading it.
TEST(PosixConsole, ResumedAfterAStopOrAWaitForRoomAndOnlyOnce) {
    TerminalChild game(80, 25);
    ASSERT_TRUE(game.ok());
    game.start([] {
        openAndDraw("screen");
        for (;;) {
            const int key = readKey();
            const bool resumed = consoleResumed();
            printText("[%c %s]", key, resumed ? "resumed" : "no");
            sleepMillis(0);
        }
    });
    std::string& text = game.text;
    ASSERT_TRUE(game.read("screen"));
    const pid_t child = game.pid();

    // Smaller, but room enough: the screen is drawn again from blank, and
    // the key that follows is no resume. Each step waits for the output of
    // the one before, so that no late repaint is taken for a later one.
    text.clear();
    game.pty.setSize(70, 24);
    ASSERT_TRUE(game.read("\x1b[H\x1b[2Jscreen")) << text;
    game.send("a");
    ASSERT_TRUE(game.read("[a no]")) << text;

    kill(child, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    kill(child, SIGCONT);
    // The screen is drawn again once the wait for a key goes on.
    text.clear();
    ASSERT_TRUE(game.read("\x1b[H\x1b[2Jscreen[a no]")) << text;
    game.send("b");
    ASSERT_TRUE(game.read("[b resumed]")) << text;
    game.send("c");
    ASSERT_TRUE(game.read("[c no]")) << text;

    // A key that is already waiting when the game is stopped and continued
    // is read after the absence: the screen first, then the key, resumed.
    kill(child, SIGSTOP);
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    game.send("e");
    text.clear();
    kill(child, SIGCONT);
    ASSERT_TRUE(game.read("[e resumed]")) << text;
    EXPECT_EQ(lastScreen(text), "\x1b[H\x1b[2Jscreen[a no][b resumed][c no][e resumed]") << text;

    // Too small while a key is awaited: the notice instead of the screen,
    // then the screen again once there is room.
    text.clear();
    game.pty.setSize(40, 15);
    ASSERT_TRUE(game.read("\x1b[H\x1b[2JMake the terminal at least 60x21 to play"))
        << text;
    game.send("d");  // waits while there is no room
    text.clear();
    game.pty.setSize(60, 21);
    ASSERT_TRUE(game.read("[d resumed]")) << text;
    // The notice may be drawn more than once while the game waits; what
    // counts is the screen drawn last, and the key after it.
    EXPECT_EQ(lastScreen(text), "\x1b[H\x1b[2Jscreen[a no][b resumed][c no][e resumed][d resumed]") << text;

}

// ---------------------------------------------------------------- the
// terminal's pace: status requests and their answers

constexpr char statusRequest[] = "\x1b[5n";
constexpr char statusAnswer[] = "\x1b[0n";

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A child that draws frames of four equal letters, A to Z, one every
// tickMillis, and says on its standard error which it has drawn; then
// waits for keys.
void drawLetters(TerminalChild& game, int tickMillis) {
    game.start([tickMillis] {
        openConsole();
        waitForRoom(20, 5);
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            cursorToTopLeft();
            printText("%c%c%c%c", letter, letter, letter, letter);
            sleepMillis(tickMillis);
            [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, &letter, 1);
        }
        for (;;) readKey();
    });
}

// Waits until the child says it has drawn the frame of letter.
bool drawn(int drawnRead, char letter) {
    std::string said;
    return readUntil(drawnRead, said, std::string(1, letter), 10s) || said.find(letter) != std::string::npos;
}

// The test is the terminal, and answers when it chooses: a frame that asks
// holds back the next until the answer, and then the latest frame goes, not
// the ones in between.
TEST(PosixConsole, AFrameWaitsForTheAnswerAndTheLatestGoes) {
    TerminalChild game(20, 5);
    ASSERT_TRUE(game.ok());
    drawLetters(game, 40);
    std::string& text = game.text;
    ASSERT_TRUE(game.read(std::string("AAAA") + statusRequest)) << text;
    game.send(statusAnswer);
    // A terminal that answers at once is asked again within a few frames.
    text.clear();
    ASSERT_TRUE(game.read(statusRequest)) << text;
    const size_t asked = text.find(statusRequest);
    ASSERT_GE(asked, 4u) << text;
    const char letter = text[asked - 1];
    ASSERT_TRUE(letter >= 'B' && letter <= 'G') << text;
    // No more frames until the answer, however many are drawn.
    ASSERT_TRUE(drawn(game.said(), char(letter + 6)));
    text.clear();
    // Had a frame gone, it would be here by now: the child says it has
    // drawn one after its flush. Nothing at all may come (a frame of
    // changes alone has no escape sequence: backspaces and letters).
    game.read("\x01", 200ms);  // whatever comes meanwhile
    EXPECT_EQ(text, "") << "sent before the answer";
    game.send(statusAnswer);
    ASSERT_TRUE(game.read(std::string(4, char(letter + 6)), 1s) ||
                text.find_first_of("MNOPQRSTUVWXYZ") != std::string::npos)
        << text;
    // The latest frame first (the world went on), none of those the
    // terminal never had time for.
    for (char skipped = char(letter + 1); skipped <= char(letter + 5); ++skipped)
        EXPECT_EQ(text.find(std::string(4, skipped)), std::string::npos) << skipped << " in " << text;
}

// A terminal that never answers: a pseudo-terminal whose other side reads
// everything and replies nothing (what a pty under a script or a logger is).
// The game asks once, waits a short while, then writes every frame as it
// comes and asks no more: the world never stood still, and the last frame
// arrives.
TEST(PosixConsole, ATerminalThatNeverAnswersGetsEveryFrameAfterAShortWait) {
    TerminalChild game(20, 5);
    ASSERT_TRUE(game.ok());
    // 2.6 s of frames: the game stops waiting after the first second.
    drawLetters(game, 100);
    std::string& text = game.text;
    ASSERT_TRUE(game.read("ZZZZ", 20s)) << text;
    EXPECT_EQ(countOf(text, statusRequest), 1) << text;
    EXPECT_EQ(text.find(statusRequest), text.find("AAAA") + 4) << text;
    // Once the game stopped waiting, each frame went out: the last ten all
    // arrived, in order.
    size_t last = 0;
    for (char letter = 'Q'; letter <= 'Z'; ++letter) {
        const size_t at = text.find(std::string(4, letter));
        EXPECT_TRUE(at != std::string::npos && at > last) << letter << " in " << text;
        last = at;
    }
}

// Answers are never keys: whole or cut in two, among keys, with an arrow
// that starts like one, and when they come late: after a stop and a
// continue, after a resize, while the size notice is up.
TEST(PosixConsole, AnswersAreTakenOutOfTheKeysWheneverTheyCome) {
    TerminalChild game(80, 25);
    ASSERT_TRUE(game.ok());
    game.start([] {
        openAndDraw("keys:");
        for (;;) {
            printText(" %d", readKey());
            sleepMillis(0);
        }
    });
    std::string& text = game.text;
    ASSERT_TRUE(game.read("keys:")) << text;
    const pid_t child = game.pid();
    const auto send = [&](const std::string& bytes) { game.send(bytes); };
    // Everything the game wrote from here on, without its requests.
    std::string shown;
    const auto expectKeys = [&](const std::string& keys) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            shown = text;
            for (size_t at; (at = shown.find(statusRequest)) != std::string::npos;) shown.erase(at, 4);
            if (shown.find(keys) != std::string::npos) return;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no " << keys << " in " << text;
            game.read("\x01", 100ms);  // whatever comes meanwhile
        }
    };

    send(std::string("a") + statusAnswer + "b");
    expectKeys(" 97 98");
    send("\x1b[");
    send("0n");
    send("\x1b[A");
    expectKeys(" 27 91 65");
    send(std::string(statusAnswer) + statusAnswer + "c" + statusAnswer);
    expectKeys(" 99");

    kill(child, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    send(statusAnswer);
    kill(child, SIGCONT);
    send("d");
    expectKeys(" 100");

    game.pty.setSize(70, 24);
    send(std::string(statusAnswer) + "e");
    expectKeys(" 101");

    game.pty.setSize(40, 15);
    ASSERT_TRUE(game.read("Make the terminal")) << text;
    send(statusAnswer);
    game.pty.setSize(80, 25);
    send("f");
    expectKeys(" 102");

    EXPECT_EQ(shown.substr(shown.rfind("keys:")), "keys: 97 98 27 91 65 99 100 101 102") << text;
}

// Quitting while a status answer is awaited, on a terminal that never
// answers, where poll cannot watch a terminal (macOS): the game waits for
// the answer a moment at most, not for a key, then ends as it was told to,
// with the terminal given back. Before the first half second the answer
// to the first frame is still awaited.
TEST(PosixConsole, QuittingWhileAnAnswerIsAwaitedEndsAtOnceWherePollCannotWatchATerminal) {
    struct Case {
        const char* name;
        bool bySignal;  // otherwise the game exits by itself
    };
    for (const Case c : {Case{"SIGTERM", true}, Case{"exit", false}}) {
        SCOPED_TRACE(c.name);
        TerminalChild game(80, 25);
        ASSERT_TRUE(game.ok());
        game.start([c] {
            pollAsOnMacos = true;
            openConsole();
            printText("ready");
            sleepMillis(0);
            if (!c.bySignal) std::exit(0);
            readKey();
            std::abort();
        }, defaultFatalActions);
        ASSERT_TRUE(game.read(std::string("ready") + statusRequest)) << game.text;
        if (c.bySignal) kill(game.pid(), SIGTERM);
        int status = 0;
        const bool ended = endsWithin(game.pid(), 5s, status);
        if (!ended) kill(game.pid(), SIGKILL);
        game.end();  // reaps the one killed; the one that ended is gone already
        ASSERT_TRUE(ended) << "still waiting on the terminal";
        if (c.bySignal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_TRUE(game.read("\x1b[?25h\x1b[?1049l", 1s)) << game.text;
    }
}

// On a long line the answers to the last frames are still on their way
// when the game quits. It waits for them as long as the round trip it has
// learnt says, not only a quarter of a second, so that none reaches
// whoever reads the terminal next (a shell takes ESC [ 0 for a key and
// types the "n"). The test is the line and the terminal: each request is
// answered 600 ms after it came, the game's exit or not.
TEST(PosixConsole, QuittingOnALongLineTakesTheAnswersStillOnTheirWay) {
    TerminalChild game(20, 5);
    ASSERT_TRUE(game.ok());
    // Raw, so that what is left for the next reader counts byte by byte;
    // the game gives these modes back.
    termios raw{};
    ASSERT_EQ(tcgetattr(game.pty.slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(game.pty.slave, TCSANOW, &raw), 0);
    game.start([] {
        openConsole();
        waitForRoom(20, 5);
        for (int n = 0; n < 60; ++n) {
            cursorToTopLeft();
            printText("%04d", n);
            sleepMillis(40);
        }
        std::exit(0);
    });
    using Clock = std::chrono::steady_clock;
    constexpr auto roundTrip = 600ms;
    std::vector<Clock::time_point> due;  // the answers on their way
    size_t sentAnswers = 0;
    int requests = 0;
    int status = 0;
    bool ended = false;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && (!ended || sentAnswers < due.size())) {
        game.read("\x01", 10ms);  // whatever comes in 10 ms
        for (const int seen = countOf(game.text, statusRequest); requests < seen; ++requests)
            due.push_back(Clock::now() + roundTrip);
        for (; sentAnswers < due.size() && due[sentAnswers] <= Clock::now(); ++sentAnswers)
            game.send(statusAnswer);
        if (!ended) ended = endsWithin(game.pid(), 0ms, status);
    }
    ASSERT_TRUE(ended) << game.text;
    game.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GE(requests, 3) << game.text;
    int left = -1;
    ASSERT_EQ(ioctl(game.pty.slave, FIONREAD, &left), 0);
    EXPECT_EQ(left, 0) << "bytes left for the next reader, of " << requests << " answers";
}


// ---------------------------------------------------------------- the real
// game: descriptors and a terminal that stops reading

// The real game in the pseudo terminal, with nothing of the test's open but
// its standard error (errorWrite, or the test's own) and the descriptors
// of prepare.
pid_t startGame(const PseudoTerminal& pty, int errorWrite, const std::function<void()>& prepare = {}) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int sig : fatalSignals) signal(sig, SIG_DFL);
        pty.takeControl()();
        dup2(pty.slave, STDIN_FILENO);
        dup2(pty.slave, STDOUT_FILENO);
        if (errorWrite >= 0) dup2(errorWrite, STDERR_FILENO);
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
        if (prepare) prepare();
        setenv("TERM", "xterm-256color", 1);
        execl(POLEJUMP_PATH, POLEJUMP_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Reads as readUntil does, answering every status request read, as a
// terminal does when it reads one.
bool readAnswering(int master, std::string& text, const std::string& needle,
                   std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int answered = countOf(text, statusRequest);
    for (;;) {
        const size_t before = text.size();
        const bool found = readUntil(master, text, needle, 50ms);
        for (const int asked = countOf(text, statusRequest); answered < asked; ++answered)
            if (write(master, statusAnswer, 4) != 4) return false;
        if (found) return true;
        if (text.size() == before && std::chrono::steady_clock::now() >= end) return false;
        if (std::chrono::steady_clock::now() >= end + 10s) return false;  // never quiet
    }
}

// The exit status within the deadline; -1 (and the child killed) past it.
int waitStatusWithin(pid_t pid, std::chrono::milliseconds deadline, int options = 0) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG | options);
        if (got == pid) return status;
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitStatus(pid);
            return -1;
        }
        usleep(2000);
    }
}

std::string describe(int status) {
    if (status == -1) return "still running at the deadline";
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    if (WIFSTOPPED(status)) return std::string("stopped by ") + strsignal(WSTOPSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Servers and some shells start programs with many descriptors open: the
// game's own (the self-pipe) then lands past FD_SETSIZE, where an fd_set
// cannot hold it (under _FORTIFY_SOURCE, as distributions build, FD_SET
// aborts the program there). It must play all the same.
TEST(PosixConsole, TheRealGamePlaysWithItsDescriptorsPastFdSetsize) {
    if (std::getenv("POLEJUMP_EMULATED") != nullptr) GTEST_SKIP() << "the game is the target's program";
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP() << "at most " << limit.rlim_max << " descriptors";
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    pty.setSize(80, 25);
    int errors[2];
    ASSERT_EQ(pipe(errors), 0);
    const pid_t game = startGame(pty, errors[1], [] {
        rlimit more{};
        getrlimit(RLIMIT_NOFILE, &more);
        more.rlim_cur = more.rlim_max == RLIM_INFINITY || more.rlim_max > 2048 ? 2048 : more.rlim_max;
        setrlimit(RLIMIT_NOFILE, &more);
        const int null = open("/dev/null", O_RDONLY);
        for (int fd = STDERR_FILENO + 1; fd <= 1100; ++fd)
            if (fd != null) dup2(null, fd);
    });
    close(errors[1]);
    std::string text;
    EXPECT_TRUE(readAnswering(pty.master, text, "Press any key")) << text;
    ASSERT_EQ(write(pty.master, " ", 1), 1);
    EXPECT_TRUE(readAnswering(pty.master, text, "Speed:")) << "no play";
    kill(game, SIGTERM);
    const int status = waitStatusWithin(game, 10s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe(status);
    EXPECT_EQ(readAll(errors[0]), "");
    close(errors[0]);
}

// The terminal stops reading (a full line, a stopped terminal emulator):
// the game writes what the terminal has room for and goes on; the world
// keeps its pace (the keys are taken at every tick); once the terminal
// reads again, the latest screen comes; an end with the output full still
// restores the terminal within its short wait, and the terminal's file
// description, shared with the shell, is not left non-blocking.
TEST(PosixConsole, TheRealGameKeepsItsPaceWhileTheTerminalStopsReading) {
    if (std::getenv("POLEJUMP_EMULATED") != nullptr) GTEST_SKIP() << "the game is the target's program";
    // Modelled; of unknown size and too large for the model (the plain
    // stream).
    for (const auto& [columns, lines] : {std::pair{80, 25}, std::pair{0, 0}, std::pair{300, 50}}) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(lines));
        PseudoTerminal pty;
        ASSERT_TRUE(pty.ok());
        pty.setSize(columns, lines);
        const pid_t game = startGame(pty, -1);
        std::string text;
        ASSERT_TRUE(readAnswering(pty.master, text, "Press any key")) << text;
        ASSERT_EQ(write(pty.master, " ", 1), 1);
        ASSERT_TRUE(readAnswering(pty.master, text, "Speed:")) << text;

        // The terminal stops reading, and its output fills: a description
        // of the terminal's own fills it to the brim.
        const int filler = open(pty.slaveName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(filler, 0);
        const std::string bytes(4096, '.');
        while (write(filler, bytes.data(), bytes.size()) > 0) {
        }
        while (write(filler, bytes.data(), 1) > 0) {
        }
        // Keys, each with the answer to any request the game awaits, so that
        // it goes on writing: every one is taken while the output is full.
        for (int round = 0; round < 30; ++round) {
            const std::string keys = std::string(statusAnswer) + "x";
            ASSERT_EQ(write(pty.master, keys.data(), keys.size()), ssize_t(keys.size()));
            const auto end = std::chrono::steady_clock::now() + 5s;
            int waiting = 1;
            while ((ioctl(filler, FIONREAD, &waiting) == 0 && waiting > 0) && std::chrono::steady_clock::now() < end)
                usleep(2000);
            ASSERT_EQ(waiting, 0) << "keys not taken in round " << round << ": the game is stuck";
        }

        // The terminal reads again: after what it had, the latest screen.
        // No more keys: the next pole ends the run, and a key starts
        // another.
        text.clear();
        ASSERT_TRUE(readAnswering(pty.master, text, "Press any key to try again", 20s))
            << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
        // (Keys while the game-over screen holds are dropped: again until
        // one starts the run.)
        text.clear();
        bool playing = false;
        for (int tries = 0; tries < 40 && !playing; ++tries) {
            ASSERT_EQ(write(pty.master, " ", 1), 1);
            playing = readAnswering(pty.master, text, "Speed:", 250ms);
        }
        ASSERT_TRUE(playing) << "no play after the terminal read again";

        // An end with the output full again.
        while (write(filler, bytes.data(), bytes.size()) > 0) {
        }
        while (write(filler, bytes.data(), 1) > 0) {
        }
        kill(game, SIGTERM);
        const int status = waitStatusWithin(game, 10s);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe(status);
        EXPECT_EQ(fcntl(pty.slave, F_GETFL) & O_NONBLOCK, 0) << "left non-blocking at the end";
        close(filler);
        if (HasFailure()) return;
    }
}

}  // namespace
