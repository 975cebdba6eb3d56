// The game in GNU screen, as screen runs programs: TERM=screen, and the
// alternate screen only where screen's altscreen is on (it is off unless
// the user's configuration turns it on). screen runs in a tmux window, which
// is its terminal, so that the window can be resized and the cursor screen
// shows can be read; what screen's window shows is read with screen's own
// hardcopy, polling with a deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tmux_session.h"

namespace e2e {
namespace {

constexpr const char* prompt = "screen$";

// hardcopy drops the spaces at the ends of lines.
std::string trimmed(std::string line) {
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

bool blankFrom(const Screen& s, size_t row) {
    for (; row < s.size(); ++row)
        if (!s[row].empty()) return false;
    return true;
}

// The frame's 20 lines, the ground last, the status line under it and
// nothing below.
bool showsFrameWith(const Screen& s, bool (*lastLine)(const std::string&)) {
    if (s.size() < 21) return false;
    for (int row = 0; row < 19; ++row)
        if (s[row].size() > 60) return false;
    return s[19] == std::string(60, '#') && lastLine(s[20]) && blankFrom(s, 21);
}

bool showsPlay(const Screen& s) {
    return showsFrameWith(s, [](const std::string& line) { return parseStatus(line + " ").has_value(); });
}

bool showsResume(const Screen& s) {
    return showsFrameWith(s, [](const std::string& line) { return line == "Press any key to go on."; });
}

class GnuScreen : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!requireTool(tmuxAvailable(), "tmux")) return;
        if (!requireTool(programAvailable("screen"), "GNU screen")) return;
        const std::string base =
            "/tmp/polejump-e2e-screen-" + std::to_string(getpid()) + (GetParam() ? "-alt" : "-plain");
        directory_ = base + ".dir";
        configuration_ = base + ".screenrc";
        hardcopyFile_ = base + ".hardcopy";
        name_ = "polejump-e2e-" + std::to_string(getpid()) + (GetParam() ? "-alt" : "-plain");
        mkdir(directory_.c_str(), 0700);
        std::ofstream(configuration_) << "startup_message off\naltscreen " << (GetParam() ? "on" : "off")
                                      << "\n";
        // No system-wide or user configuration: screen's own defaults and the
        // line above.
        session_.emplace(WindowCommand{{"env", "SCREENDIR=" + directory_, "SYSSCREENRC=/dev/null",
                                        std::string("PS1=") + prompt + " ", "HISTFILE=", "screen", "-S",
                                        name_, "-c", configuration_, "bash", "--norc", "--noprofile", "-i"}});
        const Screen screen = waitForHardcopy([](const Screen& s) { return !s.empty() && s[0] == prompt; });
        ASSERT_TRUE(!screen.empty() && screen[0] == prompt) << ::testing::PrintToString(screen);
    }

    void TearDown() override {
        // screen stays on, detached, when its terminal goes: end it first.
        if (session_) screenCommand({"quit"});
        session_.reset();
        std::remove(configuration_.c_str());
        std::remove(hardcopyFile_.c_str());
        rmdir(directory_.c_str());
    }

    std::optional<std::string> screenCommand(const std::vector<std::string>& command) const {
        std::vector<std::string> args = {"env", "SCREENDIR=" + directory_, "screen", "-S", name_, "-p", "0", "-X"};
        args.insert(args.end(), command.begin(), command.end());
        return runProgram(args);
    }

    // What screen's window shows, as its hardcopy writes it: every line of
    // the window, once the file is complete.
    std::optional<Screen> hardcopy() const {
        std::remove(hardcopyFile_.c_str());
        if (!screenCommand({"hardcopy", hardcopyFile_})) return std::nullopt;
        const int lines = std::stoi(session_->display("#{pane_height}"));
        Screen screen;
        // The command returns before screen has written the file.
        session_->screenHolds(
            [&](const Screen&) {
                screen.clear();
                std::ifstream in(hardcopyFile_);
                for (std::string line; std::getline(in, line);) screen.push_back(trimmed(line));
                return int(screen.size()) >= lines;
            },
            2s);
        if (int(screen.size()) < lines) return std::nullopt;
        return screen;
    }

    Screen waitForHardcopy(const std::function<bool(const Screen&)>& check,
                           std::chrono::milliseconds deadline = defaultDeadline) const {
        Screen last;
        session_->screenHolds(
            [&](const Screen&) {
                const auto screen = hardcopy();
                if (screen) last = *screen;
                return screen && check(*screen);
            },
            deadline);
        return last;
    }

    // Types a line in screen's window and returns what came back for it
    // before the next prompt.
    std::vector<std::string> command(const std::string& line) {
        session_->sendText(line);
        session_->sendKeys({"Enter"});
        std::vector<std::string> output;
        waitForHardcopy([&](const Screen& s) {
            output.clear();
            size_t row = s.size();
            while (row-- > 0)
                if (s[row] == std::string(prompt) + " " + line) break;
            if (row >= s.size()) return false;
            for (++row; row < s.size(); ++row) {
                if (s[row].rfind(prompt, 0) == 0) return true;
                if (!s[row].empty()) output.push_back(s[row]);
            }
            return false;
        });
        return output;
    }

    std::optional<TmuxSession> session_;
    std::string directory_;
    std::string configuration_;
    std::string hardcopyFile_;
    std::string name_;
};

TEST_P(GnuScreen, PlaysAndGivesTheWindowBack) {
    const bool alternateScreen = GetParam();
    // The user's own screen, which the game must not leave behind in it.
    EXPECT_EQ(command("echo \"TERM=$TERM\""), std::vector<std::string>{"TERM=screen"});
    const auto shell = command("echo \"shell $$\"");
    ASSERT_EQ(shell.size(), 1u);
    const pid_t shellPid = static_cast<pid_t>(std::stol(shell[0].substr(6)));

    session_->sendText(POLEJUMP_PATH);
    session_->sendKeys({"Enter"});
    Screen screen = waitForHardcopy(showsTitle);
    ASSERT_TRUE(showsTitle(screen)) << ::testing::PrintToString(screen);
    const pid_t game = childNamed(shellPid, "polejump");
    ASSERT_GT(game, 0);
    EXPECT_EQ(session_->display("#{cursor_flag}"), "0") << "the cursor shows over the game";

    // What it has read so far (its libraries too), before any key.
    const long long readBefore = bytesRead(game);
    session_->sendText("p");
    screen = waitForHardcopy(showsPlay);
    ASSERT_TRUE(showsPlay(screen)) << ::testing::PrintToString(screen);
    // GNU screen answers the game's status requests itself: the game reads
    // an answer (four bytes) every few frames, and takes none for a key.
    const auto deadline = std::chrono::steady_clock::now() + defaultDeadline;
    while (bytesRead(game) - readBefore < 1 + 4 * 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(bytesRead(game) - readBefore, 1 + 4 * 10) << "GNU screen did not answer";

    // Too small: the notice alone, until the window has grown again.
    session_->resize(50, 15);
    const auto showsNotice = [](const Screen& s) {
        return s.size() == 15 && s[0] == "Make the terminal at least 60x21 to play." && blankFrom(s, 1);
    };
    screen = waitForHardcopy(showsNotice);
    ASSERT_TRUE(showsNotice(screen)) << ::testing::PrintToString(screen);
    session_->resize(80, 25);
    screen = waitForHardcopy(showsResume);
    ASSERT_TRUE(showsResume(screen)) << ::testing::PrintToString(screen);
    session_->sendText("r");
    screen = waitForHardcopy(showsPlay);
    ASSERT_TRUE(showsPlay(screen)) << ::testing::PrintToString(screen);

    // Ctrl-C: the window is the user's again, with the cursor shown.
    session_->sendBytes({0x03});
    EXPECT_TRUE(waitForProcessGone(game));
    EXPECT_EQ(session_->waitForDisplay("#{cursor_flag}", "1"), "1") << "the cursor stays hidden";
    const auto status = command("echo \"status $?\"");
    EXPECT_EQ(status, std::vector<std::string>{"status 130"});
    screen = *hardcopy();
    EXPECT_FALSE(showsAnyOfTheGame(screen)) << ::testing::PrintToString(screen);
    if (alternateScreen) {
        // The user's screen comes back as it was, the game's lines above it.
        ASSERT_GE(screen.size(), 5u);
        EXPECT_EQ(screen[0], std::string(prompt) + " echo \"TERM=$TERM\"") << ::testing::PrintToString(screen);
        EXPECT_EQ(screen[1], "TERM=screen");
    } else {
        // Without an alternate screen the game erased its own before it left:
        // the prompt is at the top of a clean window, below at most the empty
        // line bash writes after a job that Ctrl-C ended.
        const size_t top = screen[0].empty() ? 1 : 0;
        EXPECT_EQ(screen[top], std::string(prompt) + " echo \"status $?\"") << ::testing::PrintToString(screen);
        EXPECT_EQ(screen[top + 1], "status 130");
        EXPECT_EQ(screen[top + 2], prompt);
        EXPECT_TRUE(blankFrom(screen, top + 3)) << ::testing::PrintToString(screen);
    }
}

INSTANTIATE_TEST_SUITE_P(Altscreen, GnuScreen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace e2e
