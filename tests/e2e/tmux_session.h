// Runs the real game in a real terminal: a tmux server of its own (a private
// socket, no user configuration) with one 80x25 window, in which the
// stand-in shell starts build/polejump as a foreground job. Every wait polls
// the screen or the shell's records against a deadline.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/screen_predicates.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr auto defaultDeadline = 10s;

// A program to run in the window instead of the stand-in shell: a real
// shell, or GNU screen.
struct WindowCommand {
    std::vector<std::string> argv;
    int columns = 80;
    int lines = 25;
};

class TmuxSession {
public:
    // input: a file to give the game as standard input instead of the terminal.
    explicit TmuxSession(std::optional<std::string> input = std::nullopt);
    explicit TmuxSession(const WindowCommand& command);
    ~TmuxSession();  // kills the server, whatever happened
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Starts the game by entering a line at the stand-in's prompt. With
    // recordOutput, every byte the game writes is also kept (see output()).
    void startGame(bool recordOutput = false);

    Screen capture() const;
    // Polls until the screen passes the check; the last screen either way.
    Screen waitForScreen(const std::function<bool(const Screen&)>& check,
                         std::chrono::milliseconds deadline = defaultDeadline) const;
    bool screenHolds(const std::function<bool(const Screen&)>& check,
                     std::chrono::milliseconds deadline = defaultDeadline) const;

    // Types text now and then (every 300 ms) until the screen passes the
    // check: for a screen that drops keys for a while. The last screen.
    Screen pressUntil(const std::string& text, const std::function<bool(const Screen&)>& check,
                      std::chrono::milliseconds deadline = defaultDeadline) const;

    void sendKeys(const std::vector<std::string>& keys) const;  // tmux key names
    void sendText(const std::string& text) const;               // literally
    void sendBytes(const std::vector<unsigned char>& bytes) const;
    void resize(int columns, int lines) const;
    void killSession() const;
    // "#{cursor_flag} #{alternate_on}" and the like.
    std::string display(const std::string& format) const;
    // Polls until display(format) gives expected; the last value either way.
    std::string waitForDisplay(const std::string& format, const std::string& expected,
                               std::chrono::milliseconds deadline = defaultDeadline) const;

    // The stand-in shell's records: "before", "pid", "stopped", "after",
    // "exit", "signal"... The value of the last line with that key.
    std::optional<std::string> record(const std::string& key) const;
    std::optional<std::string> waitForRecord(const std::string& key,
                                             std::chrono::milliseconds deadline = defaultDeadline) const;
    pid_t gamePid() const;
    // The modes of the window's terminal now, read from its device as any
    // process may; nullopt when it cannot be read.
    std::optional<termios> terminalModes() const;
    // Changes them, as `stty` would from outside; false on failure.
    bool changeTerminalModes(const std::function<void(termios&)>& change) const;

    // Everything the game wrote to the terminal so far (startGame(true)).
    std::string output() const;

    // Runs tmux on this server; its standard output, or nullopt on failure.
    std::optional<std::string> tmux(const std::vector<std::string>& args) const;

private:
    std::string socket_;
    std::string results_;
    std::string outputFile_;
    std::optional<std::string> input_;
};

bool tmuxAvailable();
// Runs a program with standard input from /dev/null; its standard output,
// or nullopt when it fails.
std::optional<std::string> runProgram(const std::vector<std::string>& args);
// True when the program is found on PATH.
bool programAvailable(const std::string& name);

// For a test's SetUp: true when the tool it needs is there. When it is
// missing, the test is skipped, with why, on a developer's machine; under
// CI=true (as CI sets it) it fails, since there a missing tool is an
// install that went wrong, not a pass. The caller returns on false.
bool requireTool(bool available, const std::string& name);

// The first process found whose parent is parent and whose name is name;
// -1 if there is none.
pid_t childNamed(pid_t parent, const std::string& name);

// True while the process exists (and is not a zombie awaiting its parent).
bool processAlive(pid_t pid);
// Polls until the process is gone.
bool waitForProcessGone(pid_t pid, std::chrono::milliseconds deadline = defaultDeadline);
// The state letter of a process from /proc ('S' sleeping, 'T' stopped...);
// 0 if unknown.
char processState(pid_t pid);
// utime + stime of a process in clock ticks, from /proc; -1 if unknown.
long long cpuTicks(pid_t pid);
// Bytes a process has read so far (rchar in /proc/PID/io); -1 if unknown.
long long bytesRead(pid_t pid);

// The screen a terminal of the given size shows after the output recorded
// from it (with its line ends as the terminal sent them): text, "\r",
// "\n", "\b" and the cursor and erase sequences the game writes. Lines as
// capture() gives them: cells never written since an erase are left off
// the end.
Screen replayOutput(const std::string& output, int columns, int lines);

}  // namespace e2e
