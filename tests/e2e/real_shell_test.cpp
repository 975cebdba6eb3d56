// Job control as players do it: an interactive bash and an interactive zsh
// in tmux, started without any profile or rc file and with a fixed prompt,
// driven with the shells' own commands (`&`, Ctrl-Z, `bg`, `fg`, `kill %1`,
// Ctrl-C, `jobs`, `echo $?`). Every wait polls the screen or /proc against a
// deadline; the times that players notice (the screen back after `fg`, the
// game gone after `kill %1`) are printed, not enforced.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tmux_session.h"
#include "tests/support/terminal_modes.h"

namespace e2e {
namespace {

using testsupport::sameModes;

struct Shell {
    const char* name;
    std::vector<std::string> argv;
    std::string prompt;
    // What `jobs` says of a job stopped by Ctrl-Z, and of one that stopped
    // itself for wanting the terminal from the background.
    std::string stoppedByCtrlZ;
    std::string stoppedForTheTerminal;
};

const Shell shells[] = {
    // HISTFILE empty: nothing is written to the home directory on the way out.
    {"bash", {"env", "PS1=bash$ ", "HISTFILE=", "bash", "--norc", "--noprofile", "-i"}, "bash$ ",
     "Stopped", "Stopped"},
    {"zsh", {"env", "PROMPT=zsh$ ", "zsh", "-f", "-i"}, "zsh$ ", "suspended", "suspended (tty output)"},
};

void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.name; }

// In play, not waiting to go on: the figure on the ground, or in the air.
bool playingOnGround(const Screen& s) { return isPlayScreen(s) && figureOnGround(s); }
bool playingInTheAir(const Screen& s) { return isPlayScreen(s) && figureInTheAir(s); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RealShell : public ::testing::TestWithParam<Shell> {
protected:
    void SetUp() override {
        if (!requireTool(tmuxAvailable(), "tmux")) return;
        if (!requireTool(programAvailable(GetParam().name), GetParam().name)) return;
        session_.emplace(WindowCommand{GetParam().argv});
        ASSERT_TRUE(session_->screenHolds([&](const Screen& s) { return atPrompt(s); }))
            << ::testing::PrintToString(session_->capture());
        shellPid_ = static_cast<pid_t>(std::stol(session_->display("#{pane_pid}")));
        // The shell's modes at its prompt, which it sets itself each time.
        promptModes_ = session_->terminalModes();
    }

    const std::string& prompt() const { return GetParam().prompt; }

    // The last line that is not blank is the prompt, with nothing typed yet.
    bool atPrompt(const Screen& s) const {
        for (size_t row = s.size(); row-- > 0;)
            if (s[row].find_first_not_of(' ') != std::string::npos) return s[row] == prompt();
        return false;
    }

    // Types a line at the prompt and returns what the shell printed for it,
    // once the next prompt is there. Lines must differ from every earlier
    // one, so that the answer to an earlier line is never taken for this one.
    std::vector<std::string> command(const std::string& line) {
        session_->sendText(line);
        session_->sendKeys({"Enter"});
        std::vector<std::string> output;
        const Screen screen = session_->waitForScreen([&](const Screen& s) {
            output.clear();
            size_t row = s.size();
            while (row-- > 0)
                if (s[row] == prompt() + line) break;
            if (row >= s.size()) return false;
            for (++row; row < s.size(); ++row) {
                if (s[row].rfind(prompt(), 0) == 0) return atPrompt(s);
                if (s[row].find_first_not_of(' ') != std::string::npos) output.push_back(s[row]);
            }
            return false;
        });
        EXPECT_TRUE(atPrompt(screen)) << "no prompt after \"" << line << "\""
                                      << ::testing::PrintToString(screen);
        return output;
    }

    // `jobs`, as a line of its own each time. A subshell runs first, as any
    // outside command a user types would: bash can miss the end of a job in
    // the background while it runs builtins alone (seen under load: a game
    // ended by `kill %1` still listed as stopped after ten seconds of
    // `jobs`), and it reaps every ended child when it waits for one.
    std::string jobs() {
        std::string text;
        for (const std::string& line : command("(:); jobs; : " + std::to_string(++commands_)))
            text += line + "\n";
        return text;
    }

    // `jobs` until what it lists passes check. A shell learns that a job in
    // the background has changed only when it handles the SIGCHLD, a moment
    // after the process itself has changed, so it is asked again until it
    // has caught up, with a deadline.
    std::string jobsUntil(const std::function<bool(const std::string&)>& check) {
        const auto deadline = std::chrono::steady_clock::now() + defaultDeadline;
        std::string listed = jobs();
        while (!check(listed) && std::chrono::steady_clock::now() < deadline) listed = jobs();
        return listed;
    }

    // The game as the shell started it.
    pid_t waitForGame() {
        pid_t pid = -1;
        session_->screenHolds([&](const Screen&) { return (pid = childNamed(shellPid_, "polejump")) > 0; });
        return pid;
    }

    bool waitForState(pid_t pid, char state) {
        return session_->screenHolds([&](const Screen&) { return processState(pid) == state; });
    }

    // Starts the game in the foreground and plays: the title, a key, a frame.
    pid_t startPlaying() {
        session_->sendText(POLEJUMP_PATH);
        session_->sendKeys({"Enter"});
        const pid_t pid = waitForGame();
        EXPECT_GT(pid, 0) << "the game did not start";
        Screen screen = session_->waitForScreen(showsTitle);
        EXPECT_TRUE(showsTitle(screen)) << ::testing::PrintToString(screen);
        session_->sendText("p");
        screen = session_->waitForScreen(isPlayScreen);
        EXPECT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
        return pid;
    }

    // Ctrl-Z in play: the game stops and the shell is back at its prompt,
    // on the user's screen, with the cursor and its own modes.
    void stopWithCtrlZ(pid_t pid) {
        session_->sendBytes({0x1a});
        EXPECT_TRUE(waitForState(pid, 'T')) << "the game did not stop";
        const Screen screen = session_->waitForScreen([&](const Screen& s) { return atPrompt(s); });
        EXPECT_TRUE(atPrompt(screen)) << ::testing::PrintToString(screen);
        expectUserScreen();
        const std::string listed = jobs();
        EXPECT_NE(listed.find(GetParam().stoppedByCtrlZ), std::string::npos) << listed;
    }

    // The terminal is the user's: the cursor shown, no alternate screen, no
    // trace of the game.
    void expectUserScreen() {
        EXPECT_EQ(session_->waitForDisplay("#{cursor_flag} #{alternate_on}", "1 0"), "1 0");
        const Screen screen = session_->capture();
        EXPECT_FALSE(showsAnyOfTheGame(screen)) << ::testing::PrintToString(screen);
    }

    // In the background the game stops itself, so that the shell lists it as
    // stopped; meanwhile it has drawn nothing and changed no mode.
    void expectStoppedForTheTerminal(pid_t pid) {
        EXPECT_TRUE(waitForState(pid, 'T')) << "the game did not stop in the background";
        const std::string& stopped = GetParam().stoppedForTheTerminal;
        const std::string listed =
            jobsUntil([&](const std::string& l) { return l.find(stopped) != std::string::npos; });
        EXPECT_NE(listed.find(stopped), std::string::npos) << listed;
        expectUserScreen();
        const auto modes = session_->terminalModes();
        EXPECT_TRUE(modes && promptModes_ && sameModes(*modes, *promptModes_)) << "modes changed";
    }

    // `fg` brings the screen back; how long it took is printed.
    Screen fgUntil(bool (*check)(const Screen&)) {
        session_->sendText("fg");
        const auto typed = std::chrono::steady_clock::now();
        session_->sendKeys({"Enter"});
        const Screen screen = session_->waitForScreen(check);
        const double seconds = secondsSince(typed);
        std::printf("%s: the screen back %.3f s after fg\n", GetParam().name, seconds);
        RecordProperty("fg_to_screen_ms", std::to_string(int(seconds * 1000)));
        EXPECT_TRUE(check(screen)) << ::testing::PrintToString(screen);
        EXPECT_EQ(session_->waitForDisplay("#{cursor_flag} #{alternate_on}", "0 1"), "0 1");
        return screen;
    }

    // After an absence: the frame with "Press any key to go on."; the next
    // key goes on without jumping, and the key after it jumps, unechoed.
    void expectResumeThenJump() {
        session_->sendText("r");
        Screen screen = session_->waitForScreen(playingOnGround);
        ASSERT_TRUE(playingOnGround(screen)) << ::testing::PrintToString(screen);
        session_->sendText("j");
        screen = session_->waitForScreen(playingInTheAir);
        EXPECT_TRUE(playingInTheAir(screen)) << "the key did not jump" << ::testing::PrintToString(screen);
        for (const std::string& line : screen) EXPECT_EQ(line.find('j'), std::string::npos) << "echoed";
    }

    // Ctrl-C: the game ends, the shell gets status 130 and lists no job.
    void quitWithCtrlC(pid_t pid) {
        session_->sendBytes({0x03});
        EXPECT_TRUE(waitForProcessGone(pid)) << "Ctrl-C did not end the game";
        EXPECT_TRUE(session_->screenHolds([&](const Screen& s) { return atPrompt(s); }));
        expectUserScreen();
        const auto status = command("echo \"status $?\"");
        EXPECT_EQ(status, std::vector<std::string>{"status 130"});
        EXPECT_EQ(jobs(), "");
    }

    std::optional<TmuxSession> session_;
    pid_t shellPid_ = -1;
    std::optional<termios> promptModes_;
    int commands_ = 0;
};

TEST_P(RealShell, StartedInTheBackgroundItStopsAndFgShowsTheTitle) {
    session_->sendText(std::string(POLEJUMP_PATH) + " &");
    session_->sendKeys({"Enter"});
    const pid_t pid = waitForGame();
    ASSERT_GT(pid, 0);
    expectStoppedForTheTerminal(pid);
    fgUntil(showsTitle);
    session_->sendText("p");
    const Screen screen = session_->waitForScreen(isPlayScreen);
    EXPECT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
    quitWithCtrlC(pid);
}

// Started with SIGTTOU ignored (as some launchers leave it), the game
// cannot be stopped for the terminal: the shell lists it as running, and
// its `fg` only hands it the terminal, with no continue.
TEST_P(RealShell, StartedInTheBackgroundWithSigttouIgnoredFgShowsTheTitle) {
    session_->sendText("env --ignore-signal=TTOU " + std::string(POLEJUMP_PATH) + " &");
    session_->sendKeys({"Enter"});
    // env becomes the game.
    const pid_t pid = waitForGame();
    ASSERT_GT(pid, 0);
    // A second of the background: nothing drawn, no mode changed.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_NE(processState(pid), 'T');
        std::this_thread::sleep_for(50ms);
    }
    const std::string listed = jobs();
    EXPECT_EQ(listed.find(GetParam().stoppedByCtrlZ), std::string::npos) << listed;
    expectUserScreen();
    const auto modes = session_->terminalModes();
    EXPECT_TRUE(modes && promptModes_ && sameModes(*modes, *promptModes_)) << "modes changed";
    fgUntil(showsTitle);
    session_->sendText("p");
    const Screen screen = session_->waitForScreen(isPlayScreen);
    EXPECT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
    quitWithCtrlC(pid);
}

TEST_P(RealShell, CtrlZThenFgResumesAndTheKeyAfterThatJumps) {
    const pid_t pid = startPlaying();
    ASSERT_GT(pid, 0);
    stopWithCtrlZ(pid);
    fgUntil(isResumeScreen);
    expectResumeThenJump();
    quitWithCtrlC(pid);
}

TEST_P(RealShell, CtrlZBgThenFgResumesAndTheKeyAfterThatJumps) {
    const pid_t pid = startPlaying();
    ASSERT_GT(pid, 0);
    stopWithCtrlZ(pid);
    // `bg` continues it in the background, where it stops again.
    const auto said = command("bg");
    EXPECT_FALSE(said.empty());
    expectStoppedForTheTerminal(pid);
    fgUntil(isResumeScreen);
    expectResumeThenJump();
    quitWithCtrlC(pid);
}

TEST_P(RealShell, CtrlZThenKillEndsTheGameOnTheUsersScreen) {
    const pid_t pid = startPlaying();
    ASSERT_GT(pid, 0);
    stopWithCtrlZ(pid);
    session_->sendText("kill %1");
    const auto typed = std::chrono::steady_clock::now();
    session_->sendKeys({"Enter"});
    EXPECT_TRUE(waitForProcessGone(pid)) << "kill %1 did not end the game";
    const double seconds = secondsSince(typed);
    std::printf("%s: the game gone %.3f s after kill %%1\n", GetParam().name, seconds);
    RecordProperty("kill_to_gone_ms", std::to_string(int(seconds * 1000)));
    EXPECT_TRUE(session_->screenHolds([&](const Screen& s) { return atPrompt(s); }));
    expectUserScreen();
    // The game has ended (a zombie), but bash reaps it only when it next
    // runs a command: a `jobs` typed right away still lists it as stopped,
    // the one after that as terminated. Asked until it has caught up.
    const auto listsLiveJob = [](const std::string& listed) {
        for (const char* state : {"Stopped", "Running", "suspended", "running"})
            if (listed.find(state) != std::string::npos) return true;
        return false;
    };
    const std::string listed = jobsUntil([&](const std::string& l) { return !listsLiveJob(l); });
    EXPECT_FALSE(listsLiveJob(listed)) << listed;
    const auto modes = session_->terminalModes();
    EXPECT_TRUE(modes && promptModes_ && sameModes(*modes, *promptModes_)) << "modes changed";
}

TEST_P(RealShell, CtrlCEndsTheGameWithStatus130) {
    const pid_t pid = startPlaying();
    ASSERT_GT(pid, 0);
    quitWithCtrlC(pid);
    const auto modes = session_->terminalModes();
    EXPECT_TRUE(modes && promptModes_ && sameModes(*modes, *promptModes_)) << "modes changed";
}

// A terminal that cannot move the cursor: one line on standard error, status
// 1, and the terminal as it was.
TEST_P(RealShell, ADumbTerminalGetsOneLineAndStatus1) {
    const auto said = command("TERM=dumb " + std::string(POLEJUMP_PATH) + "; echo \"status $?\"");
    // The line wraps at the window's 80 columns.
    std::string text;
    for (const std::string& line : said) text += line;
    EXPECT_EQ(text,
              "polejump: this terminal (TERM=dumb) cannot move the cursor; run it in a terminal "
              "emulator such as xterm, or in tmuxstatus 1");
    expectUserScreen();
    const auto modes = session_->terminalModes();
    EXPECT_TRUE(modes && promptModes_ && sameModes(*modes, *promptModes_)) << "modes changed";
}

INSTANTIATE_TEST_SUITE_P(JobControl, RealShell, ::testing::ValuesIn(shells),
                         [](const ::testing::TestParamInfo<Shell>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
