// Every way the game can end, stop or be disturbed, in a real terminal: the
// user must get the terminal back as it was. The stand-in shell records the
// modes before and after; like bash it puts its own modes back when the game
// stops, but never when it ends. Job control as players use it, in bash and
// zsh themselves, is in real_shell_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/tmux_session.h"
#include "tests/support/terminal_modes.h"

namespace e2e {
namespace {

using testsupport::expectGameModes;
using testsupport::sameModes;

// What the user must see once the game has gone: the modes as before, the
// cursor visible, their own screen (the prompt, no trace of the game).
void expectTerminalGivenBack(const TmuxSession& session) {
    const auto before = session.record("before");
    const auto after = session.waitForRecord("after");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*after, *before) << "terminal modes changed";
    // The game has ended, but tmux may not have read its last bytes yet.
    EXPECT_EQ(session.waitForDisplay("#{cursor_flag} #{alternate_on}", "1 0"), "1 0")
        << "cursor hidden or alternate screen still on";
    const Screen screen = session.waitForScreen([](const Screen& s) {
        if (s.empty() || s[0] != "standin$ polejump") return false;
        for (const std::string& line : s)
            if (line.find("##########") != std::string::npos || line.find("Speed:") != std::string::npos)
                return false;
        return true;
    });
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen[0], "standin$ polejump") << ::testing::PrintToString(screen);
    for (const std::string& line : screen) {
        EXPECT_EQ(line.find("##########"), std::string::npos) << "the frame is left on screen";
        EXPECT_EQ(line.find("Speed:"), std::string::npos) << "the status line is left on screen";
    }
}

void expectGameGone(const TmuxSession& session, pid_t pid, const std::string& ending) {
    const auto exit = session.record("exit");
    const auto sig = session.record("signal");
    const std::string got = exit ? "exit " + *exit : sig ? "signal " + *sig : "still running";
    EXPECT_EQ(got, ending);
    EXPECT_TRUE(waitForProcessGone(pid));
}

std::string signalEnding(int sig) { return "signal " + std::to_string(sig); }

// Ctrl-C at the end of a case: the game ends by SIGINT and gives the
// terminal back.
void quitWithCtrlC(TmuxSession& session, pid_t pid) {
    session.sendBytes({0x03});
    ASSERT_TRUE(session.waitForRecord("after")) << "Ctrl-C did not end the game";
    expectGameGone(session, pid, signalEnding(SIGINT));
    expectTerminalGivenBack(session);
}

// Ctrl-Z during play: the game stops, and the shell shows its prompt with its
// own modes back, ready for a line.
void stopWithCtrlZ(TmuxSession& session) {
    session.sendBytes({0x1a});
    EXPECT_TRUE(session.waitForRecord("stopped")) << "the game did not stop";
    EXPECT_TRUE(session.screenHolds([](const Screen& s) { return showsText(s, "[polejump stopped]"); }));
}

// A line at the stand-in shell's prompt; waits until the shell has acted on it.
void shellCommand(TmuxSession& session, const std::string& command, const std::string& recordKey) {
    session.sendText(command);
    session.sendKeys({"Enter"});
    EXPECT_TRUE(session.waitForRecord(recordKey)) << "the shell did not take \"" << command << "\"";
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!requireTool(tmuxAvailable(), "tmux")) return;
    }

    // Starts the game and brings it to play: the title, a key, a frame.
    static pid_t startPlaying(TmuxSession& session) {
        session.startGame();
        if (!session.screenHolds(showsTitle)) return -1;
        session.sendText("p");
        if (!session.screenHolds(isPlayScreen)) return -1;
        return session.gamePid();
    }
};

// ---------------------------------------------------------------- the matrix

enum class Stage { title, play, endsByItself };

struct Fault {
    const char* name;
    Stage stage;
    std::function<void(TmuxSession&, pid_t)> act;
    std::string ending;
    const char* input = nullptr;  // the game's standard input, when not the terminal
    const char* message = nullptr;  // the line it leaves below its command
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

void typeByte(TmuxSession& s, unsigned char byte) { s.sendBytes({byte}); }

const Fault faults[] = {
    {"CtrlCAtTitle", Stage::title, [](TmuxSession& s, pid_t) { typeByte(s, 0x03); }, signalEnding(SIGINT)},
    {"CtrlCInPlay", Stage::play, [](TmuxSession& s, pid_t) { typeByte(s, 0x03); }, signalEnding(SIGINT)},
    {"CtrlBackslashInPlay", Stage::play, [](TmuxSession& s, pid_t) { typeByte(s, 0x1c); },
     signalEnding(SIGQUIT)},
    {"SigtermAtTitle", Stage::title, [](TmuxSession&, pid_t p) { kill(p, SIGTERM); }, signalEnding(SIGTERM)},
    {"SigtermInPlay", Stage::play, [](TmuxSession&, pid_t p) { kill(p, SIGTERM); }, signalEnding(SIGTERM)},
    {"SighupInPlay", Stage::play, [](TmuxSession&, pid_t p) { kill(p, SIGHUP); }, signalEnding(SIGHUP)},
    {"SigabrtInPlay", Stage::play, [](TmuxSession&, pid_t p) { kill(p, SIGABRT); }, signalEnding(SIGABRT)},
    {"SigsegvInPlay", Stage::play, [](TmuxSession&, pid_t p) { kill(p, SIGSEGV); }, signalEnding(SIGSEGV)},
    // `kill %1`: SIGTERM, then SIGCONT to let the stopped job act on it.
    {"KillPercentOneOnAStoppedGame", Stage::play,
     [](TmuxSession& s, pid_t) {
         stopWithCtrlZ(s);
         shellCommand(s, "kill", "killed");
     },
     signalEnding(SIGTERM)},
    {"KillPercentOneAfterAStopTheGameNeverSaw", Stage::play,
     [](TmuxSession& s, pid_t p) {
         kill(p, SIGSTOP);
         EXPECT_TRUE(s.waitForRecord("stopped"));
         EXPECT_TRUE(s.screenHolds([](const Screen& sc) { return showsText(sc, "[polejump stopped]"); }));
         shellCommand(s, "kill", "killed");
     },
     signalEnding(SIGTERM)},
    {"KillPercentOneInTheBackground", Stage::play,
     [](TmuxSession& s, pid_t) {
         stopWithCtrlZ(s);
         shellCommand(s, "bg", "background");
         shellCommand(s, "kill", "killed");
     },
     signalEnding(SIGTERM)},
    // A SIGTERM while stopped waits for the continue, then ends the game.
    {"SigtermWhileStoppedEndsTheGameOnFg", Stage::play,
     [](TmuxSession& s, pid_t p) {
         stopWithCtrlZ(s);
         kill(p, SIGTERM);
         shellCommand(s, "fg", "continued");
     },
     signalEnding(SIGTERM)},
    // No keyboard at all is a failure, said on the terminal given back.
    {"InputAtEndOfFileOnTheTitle", Stage::endsByItself, nullptr, "exit 1", "/dev/null",
     "polejump: no keyboard: standard input has ended"},
    {"InputUnreadableOnTheTitle", Stage::endsByItself, nullptr, "exit 1", "/",
     "polejump: no keyboard: standard input cannot be read: Is a directory"},
    {"InputEndsDuringPlay", Stage::endsByItself, nullptr, "exit 0", "one-key"},
};

class FaultMatrix : public FaultTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultMatrix, TerminalIsGivenBack) {
    const Fault& fault = GetParam();
    std::string input;
    if (fault.input != nullptr && std::string(fault.input) == "one-key") {
        // One key to leave the title, then the end of input during play.
        input = "/tmp/polejump-e2e-" + std::to_string(getpid()) + "-one-key";
        std::ofstream(input) << "k";
    } else if (fault.input != nullptr) {
        input = fault.input;
    }
    {
        TmuxSession session(input.empty() ? std::nullopt : std::optional<std::string>(input));
        pid_t pid = -1;
        if (fault.stage == Stage::play) {
            pid = startPlaying(session);
            ASSERT_GT(pid, 0) << ::testing::PrintToString(session.capture());
        } else {
            session.startGame();
            pid = session.gamePid();
            ASSERT_GT(pid, 0);
            if (fault.stage == Stage::title) {
                ASSERT_TRUE(session.screenHolds(showsTitle)) << ::testing::PrintToString(session.capture());
            }
        }
        if (fault.act) fault.act(session, pid);
        ASSERT_TRUE(session.waitForRecord("after")) << "the game did not end";
        expectGameGone(session, pid, fault.ending);
        expectTerminalGivenBack(session);
        // The line below the command: the game's last word, if any.
        const Screen screen = fault.message == nullptr
            ? session.capture()
            : session.waitForScreen([](const Screen& s) { return s.size() > 1 && !s[1].empty(); });
        const std::string below = screen.size() > 1 ? screen[1] : "";
        EXPECT_EQ(below, fault.message == nullptr ? "" : fault.message) << ::testing::PrintToString(screen);
    }
    if (fault.input != nullptr && std::string(fault.input) == "one-key") std::remove(input.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, FaultMatrix, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

// ---------------------------------------------------------------- the rest

TEST_F(FaultTest, ClosingTheTerminalEndsTheGame) {
    TmuxSession session;
    const pid_t pid = startPlaying(session);
    ASSERT_GT(pid, 0);
    session.killSession();
    // The terminal is gone, so there are no modes left to compare; the game
    // must end, by the hang-up or on its failed output, and not linger.
    const auto after = session.waitForRecord("after");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "error");
    const auto sig = session.record("signal");
    const auto exit = session.record("exit");
    EXPECT_TRUE((sig && *sig == std::to_string(SIGHUP)) || (exit && *exit == "0"))
        << (sig ? "signal " + *sig : exit ? "exit " + *exit : "no ending");
    EXPECT_TRUE(waitForProcessGone(pid));
}

bool showsGameOnly(const Screen& s) {
    return isPlayScreen(s) && !showsText(s, "stopped") && !showsText(s, "standin$");
}

// After an absence the frame is shown with "Press any key to go on." and
// the world holds still, without using the processor, until a key; that
// key only resumes, so the figure stays on the ground.
void expectTheWorldWaitsForAKey(TmuxSession& session, pid_t pid, double speedBefore) {
    Screen screen = session.waitForScreen(isResumeScreen);
    ASSERT_TRUE(isResumeScreen(screen)) << ::testing::PrintToString(screen);
    ASSERT_TRUE(figureOnGround(screen)) << ::testing::PrintToString(screen);
    // A second and a half of nothing: at 25 ticks a second the world would
    // have moved on by 0.9 km/h and the first poles by many columns.
    const long long ticksBefore = cpuTicks(pid);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(session.capture(), screen) << "the screen changed while waiting";
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(cpuTicks(pid) - ticksBefore, sysconf(_SC_CLK_TCK) / 25) << "processor time while waiting";

    session.sendText("r");
    screen = session.waitForScreen(isPlayScreen);
    ASSERT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
    const auto after = parseStatus(screen[20]);
    ASSERT_TRUE(after);
    EXPECT_LT(after->speed - speedBefore, 0.75) << "the world went on while waiting";
    // The key that resumed did not jump: a jump would lift the figure from
    // the first frame on; for eight ticks every frame seen shows it on the
    // ground.
    const double resumedAt = after->speed;
    screen = session.waitForScreen([&](const Screen& s) {
        const auto status = isPlayScreen(s) ? parseStatus(s[20]) : std::nullopt;
        EXPECT_TRUE(!status || figureOnGround(s)) << ::testing::PrintToString(s);
        return status && status->speed - resumedAt >= 0.2;
    });
    EXPECT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
}

TEST_F(FaultTest, CtrlZGivesTheTerminalBackAndFgRepaintsTheGame) {
    TmuxSession session;
    const auto shellModes = session.terminalModes();
    const pid_t pid = startPlaying(session);
    ASSERT_GT(pid, 0);
    const auto before = parseStatus(session.capture()[20]);
    ASSERT_TRUE(before);
    const double speedBefore = before->speed;

    session.sendBytes({0x1a});
    const auto stopped = session.waitForRecord("stopped");
    ASSERT_TRUE(stopped) << "the game did not stop";
    EXPECT_EQ(*stopped, *session.record("before")) << "modes while stopped";
    Screen screen = session.waitForScreen([](const Screen& s) { return showsText(s, "[polejump stopped]"); });
    EXPECT_TRUE(showsText(screen, "[polejump stopped]")) << ::testing::PrintToString(screen);
    EXPECT_EQ(session.display("#{cursor_flag} #{alternate_on}"), "1 0");
    for (const std::string& line : screen) EXPECT_EQ(line.find("Speed:"), std::string::npos);

    // The shell works as usual: what is typed is echoed, Enter ends a line.
    session.sendText("fg");
    EXPECT_TRUE(session.screenHolds([](const Screen& s) { return showsText(s, "standin$ fg"); }));
    session.sendKeys({"Enter"});
    ASSERT_TRUE(session.waitForRecord("continued"));
    expectTheWorldWaitsForAKey(session, pid, speedBefore);
    screen = session.waitForScreen(showsGameOnly);
    EXPECT_TRUE(showsGameOnly(screen)) << ::testing::PrintToString(screen);
    EXPECT_EQ(session.display("#{cursor_flag} #{alternate_on}"), "0 1");
    EXPECT_TRUE(processAlive(pid));
    expectGameModes(session.terminalModes(), shellModes);

    quitWithCtrlC(session, pid);
}

// The game is back in play after `fg`: the frame comes back, in game modes,
// and a key makes the figure jump without being echoed.
void expectPlayAgainAfterFg(TmuxSession& session, pid_t pid, const std::optional<termios>& shellModes) {
    // Back in the foreground the frame is drawn again and the world waits,
    // with its notice, for a key.
    Screen screen = session.waitForScreen(isResumeScreen);
    ASSERT_TRUE(isResumeScreen(screen)) << ::testing::PrintToString(screen);
    EXPECT_EQ(session.waitForDisplay("#{cursor_flag} #{alternate_on}", "0 1"), "0 1");
    // Game mode is entered before the screen is drawn again.
    expectGameModes(session.terminalModes(), shellModes);
    session.sendText("r");
    screen = session.waitForScreen(showsGameOnly);
    ASSERT_TRUE(showsGameOnly(screen)) << ::testing::PrintToString(screen);
    // The figure stands on the ground first; the world goes on, so the key
    // waits until a frame shows it there.
    const auto onGround = [](const Screen& s) {
        return isPlayScreen(s) && s[18].substr(1, 5).find('@') != std::string::npos;
    };
    ASSERT_TRUE(session.screenHolds(onGround));
    session.sendText("j");
    const auto inTheAir = [&](const Screen& s) {
        if (!isPlayScreen(s) || s[18].substr(1, 5).find('@') != std::string::npos) return false;
        for (int row = 0; row < 18; ++row)
            if (s[row].substr(1, 5).find('@') != std::string::npos) return true;
        return false;
    };
    screen = session.waitForScreen(inTheAir);
    EXPECT_TRUE(inTheAir(screen)) << "the key did not make the figure jump" << ::testing::PrintToString(screen);
    for (const std::string& line : screen) EXPECT_EQ(line.find('j'), std::string::npos) << "the key was echoed";
    EXPECT_TRUE(processAlive(pid));
}

// SIGSTOP (a debugger, `kill -STOP`) cannot be caught: the game never knows
// it stopped, and the shell puts its own modes back meanwhile.
TEST_F(FaultTest, AStopTheGameNeverSawThenFgBringsGameModesBack) {
    TmuxSession session;
    const auto shellModes = session.terminalModes();
    const pid_t pid = startPlaying(session);
    ASSERT_GT(pid, 0);
    kill(pid, SIGSTOP);
    ASSERT_TRUE(session.waitForRecord("stopped"));
    ASSERT_TRUE(session.screenHolds([](const Screen& s) { return showsText(s, "[polejump stopped]"); }));
    shellCommand(session, "fg", "continued");
    expectPlayAgainAfterFg(session, pid, shellModes);
    quitWithCtrlC(session, pid);
}

// The modes during play are the ones found with only the game's changes, even
// from a terminal left without ONLCR (a staircase otherwise) and with odd
// settings of its own; afterwards exactly the ones found come back.
TEST_F(FaultTest, GameModesChangeOnlyWhatTheGameNeedsAndTheOldOnesComeBack) {
    TmuxSession session;
    ASSERT_TRUE(session.screenHolds([](const Screen& s) { return showsText(s, "standin$"); }));
    ASSERT_TRUE(session.changeTerminalModes([](termios& t) {
        t.c_oflag &= ~tcflag_t(ONLCR);
        t.c_iflag |= IXON | IXANY;
        t.c_lflag |= IEXTEN;
        t.c_lflag ^= ECHOCTL;
        t.c_cc[VTIME] = 3;
        t.c_cc[VMIN] = 4;
    }));
    const auto shellModes = session.terminalModes();
    const pid_t pid = startPlaying(session);
    ASSERT_GT(pid, 0) << ::testing::PrintToString(session.capture());
    expectGameModes(session.terminalModes(), shellModes);
    quitWithCtrlC(session, pid);
    // (quitWithCtrlC compares the shell's records of before and after.)
    const auto after = session.terminalModes();
    ASSERT_TRUE(after && shellModes);
    EXPECT_TRUE(sameModes(*after, *shellModes));
}

TEST_F(FaultTest, CtrlZOnTheTitleAndFgShowsTheTitleAgain) {
    TmuxSession session;
    session.startGame();
    ASSERT_TRUE(session.screenHolds(showsTitle));
    const pid_t pid = session.gamePid();
    session.sendBytes({0x1a});
    const auto stopped = session.waitForRecord("stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, *session.record("before"));
    ASSERT_TRUE(session.screenHolds([](const Screen& s) { return showsText(s, "[polejump stopped]"); }));
    session.sendText("fg");
    session.sendKeys({"Enter"});
    // The game waits for a key and draws its screen again from blank.
    const Screen screen = session.waitForScreen(showsTitle);
    EXPECT_TRUE(showsTitle(screen)) << ::testing::PrintToString(screen);
    EXPECT_FALSE(showsText(screen, "stopped"));
    // And the title still takes its key.
    session.sendText("t");
    EXPECT_TRUE(session.screenHolds(isPlayScreen));
    quitWithCtrlC(session, pid);
}

TEST_F(FaultTest, TooSmallATerminalPausesThePlayUntilItGrows) {
    TmuxSession session;
    const pid_t pid = startPlaying(session);
    ASSERT_GT(pid, 0);
    const auto before = parseStatus(session.capture()[20]);
    ASSERT_TRUE(before);

    session.resize(40, 15);
    const std::string notice = std::string("Make the terminal at least 60x21 to play.").substr(0, 40);
    const auto showsNotice = [&](const Screen& s) {
        if (s.size() != 15 || s[0] != notice) return false;
        for (size_t row = 1; row < s.size(); ++row)
            if (s[row].find_first_not_of(' ') != std::string::npos) return false;
        return true;
    };
    Screen screen = session.waitForScreen(showsNotice);
    ASSERT_TRUE(showsNotice(screen)) << ::testing::PrintToString(screen);

    // Stays paused: at 25 ticks a second, two seconds of play would move the
    // speed on by 1.25 km/h and bring the first stack into the figure.
    // And the pause is a wait, not a spin.
    const long long pauseTicks = cpuTicks(pid);
    const auto pausedUntil = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < pausedUntil) {
        screen = session.capture();
        ASSERT_TRUE(showsNotice(screen)) << ::testing::PrintToString(screen);
        std::this_thread::sleep_for(50ms);
    }
    const long long pausedTicks = cpuTicks(pid) - pauseTicks;
    EXPECT_LE(pausedTicks, sysconf(_SC_CLK_TCK) / 25) << "processor time while paused (2 s)";

    session.resize(80, 25);
    expectTheWorldWaitsForAKey(session, pid, before->speed);

    quitWithCtrlC(session, pid);
}

TEST_F(FaultTest, EveryByteValueDuringPlayLeavesTheFrameIntact) {
    TmuxSession session;
    const pid_t pid = startPlaying(session);
    ASSERT_GT(pid, 0);
    // Every byte but the terminal's own signal keys (Ctrl-C, Ctrl-\, Ctrl-Z),
    // which stop or end any program and have their own cases above. The
    // burst holds Ctrl-S and no Ctrl-Q after it: with IXON left on, the
    // terminal's output would stay paused and the frames would stop.
    std::vector<unsigned char> burst;
    for (int b = 0; b < 256; ++b)
        if (b != 0x03 && b != 0x1c && b != 0x1a) burst.push_back(static_cast<unsigned char>(b));
    session.sendBytes(burst);

    // The game reads one key a tick; the first that jumps (0x01) lifts the
    // figure. The frame that shows it in the air was drawn after the burst
    // arrived, so after anything the terminal would have echoed: below the
    // status line, where the game never writes again in this run. That
    // frame must be a clean play screen.
    Screen screen = session.waitForScreen(figureInTheAir);
    ASSERT_TRUE(figureInTheAir(screen)) << "no jump" << ::testing::PrintToString(screen);
    EXPECT_TRUE(isPlayScreen(screen)) << "something was echoed" << ::testing::PrintToString(screen);
    const auto first = parseStatus(screen[20]);
    ASSERT_TRUE(first);
    // Ticks go on: a later status line shows another speed.
    screen = session.waitForScreen([&](const Screen& s) {
        if (!isPlayScreen(s)) return false;
        const auto now = parseStatus(s[20]);
        return now && now->speedText != first->speedText;
    });
    EXPECT_TRUE(isPlayScreen(screen)) << ::testing::PrintToString(screen);
    EXPECT_TRUE(processAlive(pid));
    EXPECT_FALSE(session.record("after"));

    quitWithCtrlC(session, pid);
}

// Waiting for a key must block, not spin. Measured from the kernel's own
// account of the process's processor time.
TEST_F(FaultTest, WaitingOnTheTitleUsesNoProcessor) {
    TmuxSession session;
    session.startGame();
    ASSERT_TRUE(session.screenHolds(showsTitle));
    const pid_t pid = session.gamePid();
    const long long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long long startTicks = cpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_GE(startTicks, 0);
    // The window to measure over; the screen is checked meanwhile.
    while (std::chrono::steady_clock::now() - start < 3s) {
        ASSERT_TRUE(showsTitle(session.capture()));
        std::this_thread::sleep_for(50ms);
    }
    const long long used = cpuTicks(pid) - startTicks;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double percent = 100.0 * double(used) / double(ticksPerSecond) / seconds;
    std::printf("processor time while waiting on the title: %lld ticks in %.2f s (%.2f%%)\n", used,
                seconds, percent);
    RecordProperty("title_cpu_percent", std::to_string(percent));
    EXPECT_LE(percent, 2.0);

    // For comparison, a stretch of play, where the only wait is the tick's sleep.
    session.sendText("c");
    ASSERT_TRUE(session.screenHolds(isPlayScreen));
    const long long playStart = cpuTicks(pid);
    const auto playFrom = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - playFrom < 1s) std::this_thread::sleep_for(50ms);
    const double playSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - playFrom).count();
    const double playPercent = 100.0 * double(cpuTicks(pid) - playStart) / double(ticksPerSecond) / playSeconds;
    std::printf("processor time during play: %.2f%%\n", playPercent);
    RecordProperty("play_cpu_percent", std::to_string(playPercent));
    EXPECT_LT(playPercent, 50.0) << "the tick sleeps for most of its 40 ms";
}

}  // namespace
}  // namespace e2e
