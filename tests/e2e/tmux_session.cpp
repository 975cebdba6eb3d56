#include "tests/e2e/tmux_session.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// The pause comes on top of the time the check itself takes, which for a screen is a whole run of
// the tmux client.
constexpr auto pollInterval = 10ms;

// A start that fails, a death by signal and a non-zero exit status all give nullopt, and what the
// program had printed by then is dropped. Standard error is left as the test's own.
std::optional<std::string> run(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        close(out[0]);
        close(out[1]);
        // TMUX is set when the tests themselves run inside a tmux window; without it the child
        // does not take itself to be nested in that one.
        unsetenv("TMUX");
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process by fork.
        // Status 127 then reaches the parent as a plain failure.
        _exit(127);
    }
    // The parent has to give up its own write end, or the read below would wait for an end of file
    // that cannot come while that end is open.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // The pipe is emptied before waitpid: a child with more output than the pipe holds would block
    // in its write, and the parent would wait for it forever.
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

std::string uniqueName() {
    // Atomic, so sessions made on different threads get different numbers; the process id keeps
    // test programs running side by side apart.
    static std::atomic<int> counter{0};
    return "/tmp/polejump-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A file that cannot be opened reads as "", so callers treat a process that has gone or a file not
// yet written like an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The check runs before the clock is looked at, so it is tried at least once even with a zero
// deadline, and once more after the last sleep. A check in progress is not cut short, so the wait
// can outlast the deadline by the length of one check.
template <typename Check>
bool pollUntil(std::chrono::milliseconds deadline, Check check) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(pollInterval);
    }
}

}  // namespace

bool tmuxAvailable() { return run({"tmux", "-V"}).has_value(); }

std::optional<std::string> runProgram(const std::vector<std::string>& args) { return run(args); }

bool programAvailable(const std::string& name) {
    // The name travels as the script's $0 instead of being pasted into its text, so the shell does
    // not parse special characters in it.
    return run({"sh", "-c", "command -v \"$0\" >/dev/null", name}).has_value();
}

bool requireTool(bool available, const std::string& name) {
    if (available) return true;
    // FAIL and GTEST_SKIP return from the function they stand in without a value, which a bool
    // function cannot do; hence the lambdas called on the spot. CI must be exactly "true": with
    // CI=1 the test is skipped.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
        [&] { FAIL() << name << " is not installed; under CI=true every tool of the tests must be"; }();
    else
        [&] { GTEST_SKIP() << name << " is not installed"; }();
    return false;
}

pid_t childNamed(pid_t parent, const std::string& name) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state ppid ..."
        const std::string stat = readFile("/proc/" + pid + "/stat");
        // A name may itself hold parentheses, so it runs from the first '(' to the last ')': "42
        // (a) b) S 7" gives the name "a) b", the state S and the parent 7.
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        // A process can end between the directory listing and this read, leaving stat empty; it is
        // passed over, and the substr below stays within the text.
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        // The kernel keeps 15 characters of a process name here, so a longer name passed in would
        // not match.
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
            found = static_cast<pid_t>(std::stol(pid));
            break;
        }
    }
    closedir(proc);
    return found;
}

// Each path takes a number of its own from uniqueName(). The result of starting tmux is not looked
// at: a server that did not start shows up as empty screens and waits that run to their deadlines.
TmuxSession::TmuxSession(std::optional<std::string> input)
    : socket_(uniqueName() + ".sock"),
      results_(uniqueName() + ".results"),
      outputFile_(uniqueName() + ".output"),
      input_(std::move(input)) {
    std::remove(results_.c_str());
    std::vector<std::string> args = {"new-session", "-d", "-x", "80", "-y", "25",
                                     STANDIN_SHELL_PATH, results_, POLEJUMP_PATH};
    if (input_) args.push_back(*input_);
    tmux(args);
}

// The command is not told the path in results_, so record() has nothing to read in such a session.
TmuxSession::TmuxSession(const WindowCommand& command)
    : socket_(uniqueName() + ".sock"),
      results_(uniqueName() + ".results"),
      outputFile_(uniqueName() + ".output") {
    std::vector<std::string> args = {"new-session", "-d", "-x", std::to_string(command.columns),
                                     "-y", std::to_string(command.lines)};
    args.insert(args.end(), command.argv.begin(), command.argv.end());
    tmux(args);
}

TmuxSession::~TmuxSession() {
    // The stand-in shell may still record the end of a game the hang-up
    // ended: the files are removed once it has gone.
    const std::string shell = display("#{pane_pid}");
    tmux({"kill-server"});
    // The pane's process id was asked for while the server still ran. It is empty if the server
    // had already gone, for example after killSession(), and std::stol would throw on that.
    if (!shell.empty()) waitForProcessGone(static_cast<pid_t>(std::stol(shell)), 5s);
    std::remove(socket_.c_str());
    std::remove(results_.c_str());
    std::remove(outputFile_.c_str());
}

std::optional<std::string> TmuxSession::tmux(const std::vector<std::string>& args) const {
    // The socket and the empty configuration are given on each call, because whichever call comes
    // first starts the server.
    std::vector<std::string> full = {"tmux", "-S", socket_, "-f", "/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    return run(full);
}

void TmuxSession::startGame(bool recordOutput) {
    waitForScreen([](const Screen& s) { return !s.empty() && s[0].rfind("standin$ ", 0) == 0; });
    // The pipe is opened before the line is typed, so that the game's first bytes are in the
    // recording.
    if (recordOutput) tmux({"pipe-pane", "-o", "cat >> '" + outputFile_ + "'"});
    sendText("polejump");
    sendKeys({"Enter"});
}

// A failed capture gives a screen with no lines, so a check must test for that before it indexes a
// line, as the one in startGame() does. -N keeps trailing spaces, which replayOutput() keeps too.
Screen TmuxSession::capture() const {
    Screen lines;
    const auto text = tmux({"capture-pane", "-p", "-N"});
    if (!text) return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Screen TmuxSession::waitForScreen(const std::function<bool(const Screen&)>& check,
                                  std::chrono::milliseconds deadline) const {
    Screen last;
    pollUntil(deadline, [&] {
        last = capture();
        return check(last);
    });
    return last;
}

bool TmuxSession::screenHolds(const std::function<bool(const Screen&)>& check,
                              std::chrono::milliseconds deadline) const {
    return pollUntil(deadline, [&] { return check(capture()); });
}

// The screen is checked before each press, so nothing is typed if it already passes. The first
// press comes at once; later ones wait until 300 ms after the previous one was sent, while the
// screen is still polled in between.
Screen TmuxSession::pressUntil(const std::string& text, const std::function<bool(const Screen&)>& check,
                               std::chrono::milliseconds deadline) const {
    Screen last;
    auto nextPress = std::chrono::steady_clock::now();
    pollUntil(deadline, [&] {
        last = capture();
        if (check(last)) return true;
        if (std::chrono::steady_clock::now() >= nextPress) {
            sendText(text);
            nextPress = std::chrono::steady_clock::now() + 300ms;
        }
        return false;
    });
    return last;
}

void TmuxSession::sendKeys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
}

void TmuxSession::sendText(const std::string& text) const { tmux({"send-keys", "-l", text}); }

void TmuxSession::sendBytes(const std::vector<unsigned char>& bytes) const {
    std::vector<std::string> args = {"send-keys", "-H"};
    char hex[4];
    for (unsigned char b : bytes) {
        // Two digits and the terminating null fit the buffer: 27 becomes "1b" and 10 becomes "0a".
        std::snprintf(hex, sizeof hex, "%02x", b);
        args.push_back(hex);
    }
    tmux(args);
}

void TmuxSession::resize(int columns, int lines) const {
    tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(lines)});
}

void TmuxSession::killSession() const { tmux({"kill-session"}); }

std::string TmuxSession::display(const std::string& format) const {
    const auto text = tmux({"display-message", "-p", format});
    if (!text) return "";
    return text->substr(0, text->find('\n'));
}

std::string TmuxSession::waitForDisplay(const std::string& format, const std::string& expected,
                                        std::chrono::milliseconds deadline) const {
    std::string value;
    pollUntil(deadline, [&] { return (value = display(format)) == expected; });
    return value;
}

// The loop runs on to the last match, so a later event replaces an earlier one. A line with no
// value, such as "continued", gives "", which differs from nullopt for no such line; "exit 0"
// gives "0".
std::optional<std::string> TmuxSession::record(const std::string& key) const {
    std::istringstream in(readFile(results_));
    std::optional<std::string> value;
    for (std::string line; std::getline(in, line);) {
        if (line == key) value = "";
        else if (line.rfind(key + " ", 0) == 0) value = line.substr(key.size() + 1);
    }
    return value;
}

// A line already in the file satisfies this at once, so waiting for a second "stopped" returns the
// first one's modes straight away.
std::optional<std::string> TmuxSession::waitForRecord(const std::string& key,
                                                      std::chrono::milliseconds deadline) const {
    std::optional<std::string> value;
    pollUntil(deadline, [&] { return (value = record(key)).has_value(); });
    return value;
}

pid_t TmuxSession::gamePid() const {
    const auto pid = waitForRecord("pid");
    return pid ? static_cast<pid_t>(std::stol(*pid)) : -1;
}

namespace {

// The window's terminal device, opened without making it ours.
int openPaneTerminal(const TmuxSession& session) {
    const std::string path = session.display("#{pane_tty}");
    if (path.empty()) return -1;
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

std::optional<termios> TmuxSession::terminalModes() const {
    const int fd = openPaneTerminal(*this);
    if (fd < 0) return std::nullopt;
    termios modes{};
    const bool ok = tcgetattr(fd, &modes) == 0;
    close(fd);
    return ok ? std::optional<termios>(modes) : std::nullopt;
}

bool TmuxSession::changeTerminalModes(const std::function<void(termios&)>& change) const {
    const int fd = openPaneTerminal(*this);
    if (fd < 0) return false;
    termios modes{};
    bool ok = tcgetattr(fd, &modes) == 0;
    if (ok) {
        // The change starts from the modes just read, so whatever the callback leaves alone keeps
        // its value. It is not called when they cannot be read.
        change(modes);
        ok = tcsetattr(fd, TCSANOW, &modes) == 0;
    }
    close(fd);
    return ok;
}

std::string TmuxSession::output() const { return readFile(outputFile_); }

bool processAlive(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the process can be signalled. Ids of zero or
    // below are turned away first, since kill() takes them for process groups; gamePid() gives -1
    // when it has no id.
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    // A process that has ended but is not yet reaped shows state Z.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    // An empty stat counts as alive: the process ended after the kill() above, and the next poll
    // finds it gone.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool waitForProcessGone(pid_t pid, std::chrono::milliseconds deadline) {
    return pollUntil(deadline, [&] { return !processAlive(pid); });
}

char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

long long cpuTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = -1;
    long long stime = -1;
    for (int index = 3; index <= 15 && in >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) stime = std::stoll(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long long bytesRead(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/io"));
    std::string name;
    long long value = 0;
    while (in >> name >> value)
        if (name == "rchar:") return value;
    return -1;
}

// Plays the bytes into a grid in which '\0' marks a cell not written since the last erase, which
// keeps it apart from a space that was written.
Screen replayOutput(const std::string& output, int columns, int lines) {
    std::vector<std::string> cells(size_t(lines), std::string(size_t(columns), '\0'));
    int row = 0;
    int column = 0;  // columns: the pending wrap after the last column
    auto lineFeed = [&] {
        if (row + 1 < lines) {
            ++row;
            return;
        }
        // On the bottom row the text scrolls instead: the top line goes, an empty one comes in
        // below and row stays. The column is left alone in both cases.
        cells.erase(cells.begin());
        cells.emplace_back(size_t(columns), '\0');
    };
    for (size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lineFeed();
        } else if (c == '\b') {
            // With a wrap pending the cursor is really on the last cell, so on 80 columns a
            // backspace goes from 80 to 78.
            column = column >= columns ? columns - 2 : column > 0 ? column - 1 : 0;
        } else if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            size_t j = i + 2;
            const bool isPrivate = j < output.size() && output[j] == '?';
            if (isPrivate) ++j;
            // Starts with one zero, so a sequence without numbers still has a first parameter: ""
            // gives {0}, "5;12" gives {5, 12} and ";7" gives {0, 7}.
            std::vector<int> params{0};
            for (; j < output.size() && ((output[j] >= '0' && output[j] <= '9') || output[j] == ';'); ++j) {
                if (output[j] == ';') params.push_back(0);
                else params.back() = params.back() * 10 + (output[j] - '0');
            }
            // The recording ends inside a sequence, so there is nothing more to play.
            if (j >= output.size()) break;
            i = j;
            // Private sequences, such as the one that hides the cursor, are skipped whole, with no
            // effect on the grid.
            if (isPrivate) continue;
            const int n = params[0] == 0 ? 1 : params[0];
            const int atColumn = column >= columns ? columns - 1 : column;
            switch (output[j]) {
            case 'H':
                // Positions count from 1 and are held to the grid: "5;10" goes to row 4, column 9,
                // and no numbers at all go to the top left.
                row = std::min(n, lines) - 1;
                column = std::min(params.size() > 1 && params[1] > 0 ? params[1] : 1, columns) - 1;
                break;
            case 'A': row = std::max(row - n, 0); column = atColumn; break;
            case 'B': row = std::min(row + n, lines - 1); column = atColumn; break;
            case 'C': column = std::min(atColumn + n, columns - 1); break;
            case 'D': column = std::max(atColumn - n, 0); break;
            case 'J':
                if (params[0] == 2)
                    for (auto& line : cells) line.assign(size_t(columns), '\0');
                break;
            default: break;
            }
        } else if (static_cast<unsigned char>(c) >= ' ' && c != '\x7f') {
            // The wrap waits for the next character: 80 characters on 80 columns stay on their row
            // with column at 80, and the 81st moves down. A "\r\n" right after a full line
            // therefore goes down one row, not two.
            if (column >= columns) {
                column = 0;
                lineFeed();
            }
            cells[size_t(row)][size_t(column)] = c;
            ++column;
        }
    }
    Screen screen;
    for (std::string line : cells) {
        // Unwritten cells after the last written one are cut off; those before it become spaces
        // below.
        const size_t end = line.find_last_not_of('\0');
        line.resize(end == std::string::npos ? 0 : end + 1);
        for (char& c : line)
            if (c == '\0') c = ' ';
        screen.push_back(line);
    }
    return screen;
}

}  // namespace e2e
