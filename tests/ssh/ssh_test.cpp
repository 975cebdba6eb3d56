// The SSH recipe (packaging/ssh) against the real thing: Debian's sshd on a
// loopback port, with its own host key and a config that includes the
// recipe's drop-in, and the account made by the recipe's add-account. Real
// ssh, scp and sftp clients connect; the players among them play in tmux,
// whose screen is read as a player sees it.
//
// Every refusal is a probe that reports whether the thing went through. Each
// runs twice: against the recipe, where it must be refused, and against a
// weakened recipe (the account's shell a plain shell, forwarding, the
// client's variables and ~/.ssh/rc allowed), where the same probe must find
// the hole open. A probe that could not see a hole fails there.
//
// The sshd runs in a mount namespace of its own (tests/ssh/host.sh), where
// the built game is /usr/games/polejump and the recipe's folder is
// /usr/share/polejump/ssh, as a host installs them, so that the drop-in and
// the login shell are tested as they ship, with no path changed. That needs
// root, as creating the account does: the tests fail, saying so, without it.
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <random>

#include "tests/ssh/ssh_host.h"

namespace {

using namespace sshtest;

// A shell's prompt at a line's end: what the weakened account gets.
bool showsPrompt(const Screen& s) {
    for (const std::string& line : s) {
        size_t end = line.find_last_not_of(' ');
        if (end != std::string::npos && (line[end] == '$' || line[end] == '#')) return true;
    }
    return false;
}

// A player's terminal: tmux running ssh. The arguments come before the
// destination; environment is set for the client alone.
std::unique_ptr<TmuxSession> connectPlayer(const Host& host, const std::vector<std::string>& options,
                                           const std::vector<std::string>& command = {},
                                           const std::vector<std::string>& environment = {}) {
    WindowCommand window;
    window.argv = {"env"};
    window.argv.insert(window.argv.end(), environment.begin(), environment.end());
    const auto ssh = host.ssh(options, command);
    window.argv.insert(window.argv.end(), ssh.begin(), ssh.end());
    return std::make_unique<TmuxSession>(window);
}

// Waits until the session is up: the game's title, or a shell's prompt.
bool sessionUp(const TmuxSession& player) {
    const Screen screen = player.waitForScreen([](const Screen& s) { return showsTitle(s) || showsPrompt(s); }, deadline);
    return showsTitle(screen) || showsPrompt(screen);
}

// Types a command that prints "probe-42" and reports whether it did: the
// game answers with a run (the keys start it), a shell with the line.
bool commandRuns(const TmuxSession& player) {
    player.sendText("echo probe-$((6*7))");
    player.sendKeys({"Enter"});
    const Screen screen = player.waitForScreen(
        [](const Screen& s) { return showsText(s, "probe-42") || e2e::isPlayScreen(s); }, deadline);
    return showsText(screen, "probe-42");
}

// ---------------------------------------------------------------------------
// The probes. Each reports whether the thing went through.

bool probeShell(const Host& host) {
    auto player = connectPlayer(host, {});
    EXPECT_TRUE(sessionUp(*player)) << host.log();
    return commandRuns(*player);
}

bool probeCommand(const Host& host) {
    const Result r = runFor(host.ssh({}, {"echo probe-$((6*7))"}), deadline);
    EXPECT_TRUE(r.finished) << r.output;
    return r.output.find("probe-42") != std::string::npos;
}

bool probeCommandWithTerminal(const Host& host) {
    auto player = connectPlayer(host, {"-t"}, {"echo probe-$((6*7)); sleep 60"});
    const Screen screen = player->waitForScreen(
        [](const Screen& s) { return showsText(s, "probe-42") || showsTitle(s); }, deadline);
    EXPECT_TRUE(showsText(screen, "probe-42") || showsTitle(screen)) << ::testing::PrintToString(screen);
    return showsText(screen, "probe-42");
}

// Connects through a local port the client listens on; the far end is the
// host's sshd, whose greeting shows that the bytes went through.
bool greetingThrough(int port, const std::function<bool(int)>& handshake = nullptr) {
    int s = -1;
    pollUntil(deadline, [&] { return (s = connectTcp(port)) >= 0; });
    if (s < 0) return false;
    if (handshake && !handshake(s)) {
        close(s);
        return false;
    }
    const std::string text = readSome(s, deadline);
    close(s);
    return text.rfind("SSH-2.0-", 0) == 0;
}

bool probeLocalForward(const Host& host) {
    const int local = freePort();
    Background client(host.ssh({"-N", "-L", "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" +
                                              std::to_string(host.port())}),
                      host.dir() + "/client.log");
    return greetingThrough(local);
}

bool probeDynamicForward(const Host& host) {
    const int local = freePort();
    Background client(host.ssh({"-N", "-D", "127.0.0.1:" + std::to_string(local)}), host.dir() + "/client.log");
    // SOCKS 5, no authentication, CONNECT 127.0.0.1:<sshd's port>.
    return greetingThrough(local, [&](int s) {
        const unsigned char hello[] = {5, 1, 0};
        if (write(s, hello, sizeof hello) != sizeof hello) return false;
        if (readSome(s, deadline, 2).size() < 2) return false;
        const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1,
                                         static_cast<unsigned char>(host.port() >> 8),
                                         static_cast<unsigned char>(host.port() & 0xff)};
        if (write(s, request, sizeof request) != sizeof request) return false;
        const std::string reply = readSome(s, deadline, 10);
        return reply.size() == 10 && reply[1] == 0;
    });
}

// A forward the server would listen for: refused, the client (told to
// give up then) ends; allowed, the greeting comes through it.
bool probeRemote(const Host& host, const std::string& listen, const std::function<int()>& connectToIt) {
    Background client(host.ssh({"-N", "-o", "ExitOnForwardFailure=yes", "-R",
                                listen + ":127.0.0.1:" + std::to_string(host.port())}),
                      host.dir() + "/client.log");
    int s = -1;
    const bool decided = pollUntil(deadline, [&] { return client.ended() || (s = connectToIt()) >= 0; });
    EXPECT_TRUE(decided) << readFile(host.dir() + "/client.log");
    if (s < 0) return false;
    const std::string text = readSome(s, deadline);
    close(s);
    return text.rfind("SSH-2.0-", 0) == 0;
}

bool probeRemoteForward(const Host& host) {
    const int remote = freePort();
    return probeRemote(host, "127.0.0.1:" + std::to_string(remote), [&] { return connectTcp(remote); });
}

bool probeStreamLocalForward(const Host& host) {
    const std::string path = "/tmp/polejump-ssh-probe-" + std::to_string(getpid()) + ".sock";
    std::remove(path.c_str());
    const bool through = probeRemote(host, path, [&] { return connectUnix(path); });
    std::remove(path.c_str());
    return through;
}

bool probeSftp(const Host& host) {
    writeFile(host.dir() + "/batch", "pwd\n");
    std::vector<std::string> argv = {"sftp", "-b", host.dir() + "/batch"};
    const auto options = host.clientOptions("sftp");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("polejump@127.0.0.1");
    const Result r = runFor(argv, deadline);
    EXPECT_TRUE(r.finished) << r.output;
    return r.output.find("Remote working directory") != std::string::npos;
}

// scp -O speaks the old protocol (a command on the server); without it, scp
// speaks sftp.
bool probeScp(const Host& host, bool oldProtocol) {
    const std::string copy = host.dir() + "/copied";
    std::vector<std::string> argv = {"scp"};
    if (oldProtocol) argv.push_back("-O");
    const auto options = host.clientOptions("scp");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("polejump@127.0.0.1:/etc/passwd");
    argv.push_back(copy);
    const Result r = runFor(argv, deadline);
    EXPECT_TRUE(r.finished) << r.output;
    return fs::exists(copy) && fs::file_size(copy) > 0;
}

// The agent's socket that sshd makes for a session that forwards it.
bool agentSocketOfAccount() {
    const uid_t uid = accountUid();
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/tmp", ignored)) {
        if (entry.path().filename().string().rfind("ssh-", 0) != 0) continue;
        for (const auto& inner : fs::directory_iterator(entry.path(), ignored)) {
            struct stat info {};
            if (inner.path().filename().string().rfind("agent.", 0) == 0 &&
                stat(inner.path().c_str(), &info) == 0 && info.st_uid == uid)
                return true;
        }
    }
    return false;
}

bool probeAgentForwarding(const Host& host) {
    const std::string agentSocket = host.dir() + "/agent.sock";
    Background agent({"ssh-agent", "-D", "-a", agentSocket}, host.dir() + "/agent.log");
    EXPECT_TRUE(pollUntil(deadline, [&] { return fs::exists(agentSocket); }));
    auto player = connectPlayer(host, {"-A"}, {}, {"SSH_AUTH_SOCK=" + agentSocket});
    EXPECT_TRUE(sessionUp(*player)) << host.log();
    // sshd makes the socket when asked, before it starts the session's
    // program: with the session up, it is there or it never will be.
    return agentSocketOfAccount();
}

std::set<int> loopbackListeners() {
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(readFile(table));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A") ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

bool probeX11Forwarding(const Host& host) {
    const std::set<int> before = loopbackListeners();
    // sshd listens on 6010 and up for a forwarded display, as soon as it is
    // asked, before the session's program starts (which, with a forwarded
    // display, waits for xauth, and xauth for a home it cannot write to).
    const auto newDisplay = [&] {
        for (int port : loopbackListeners())
            if (port >= 6010 && port < 6100 && before.count(port) == 0) return true;
        return false;
    };
    auto player = connectPlayer(host, {"-X", "-o", "ForwardX11Trusted=yes"}, {}, {"DISPLAY=127.0.0.1:0"});
    const bool decided = pollUntil(deadline, [&] { return newDisplay() || showsTitle(player->capture()); });
    EXPECT_TRUE(decided) << ::testing::PrintToString(player->capture()) << host.log();
    return newDisplay();
}

bool probeClientEnvironment(const Host& host) {
    auto player = connectPlayer(
        host, {"-o", "SendEnv=LANG LC_PROBE", "-o", "SetEnv=LD_PRELOAD=/nonexistent/probe.so POLEJUMP_PROBE=1"}, {},
        {"LANG=probe_PROBE.UTF-8", "LC_PROBE=probe"});
    EXPECT_TRUE(sessionUp(*player)) << host.log();
    const std::string environments = host.accountEnvironments();
    EXPECT_NE(host.accountProcesses().size(), 0u);
    for (const char* sent : {"LD_PRELOAD=", "POLEJUMP_PROBE=", "LANG=probe_PROBE", "LC_PROBE="})
        if (environments.find(sent) != std::string::npos) return true;
    return false;
}

// What the account's home could hold: ~/.ssh/rc, which sshd runs before the
// session, and ~/.pam_environment, which Debian's PAM reads. Put there by
// root here, since the account cannot write its home.
bool probeHomeFiles(const Host& host) {
    const std::string home = "/var/lib/polejump";
    const std::string marker = host.dir() + "/rc-ran";
    fs::create_directories(home + "/.ssh");
    writeFile(home + "/.ssh/rc", "#!/bin/sh\necho ran > " + marker + "\n", 0755);
    writeFile(home + "/.pam_environment", "POLEJUMP_HOME_PROBE=1\n");
    chmod(host.dir().c_str(), 0777);
    auto player = connectPlayer(host, {});
    const bool up = sessionUp(*player);
    EXPECT_TRUE(up) << host.log();
    const bool ran = fs::exists(marker);
    const bool read = host.accountEnvironments().find("POLEJUMP_HOME_PROBE=") != std::string::npos;
    player.reset();
    fs::remove_all(home + "/.ssh");
    fs::remove(home + "/.pam_environment");
    return ran || read;
}

// Without a terminal: one line that says so, at once, and the end.
bool probeNoTerminal(const Host& host) {
    const auto start = Clock::now();
    const Result r = runFor(host.ssh({"-T"}), deadline);
    const auto took = Clock::now() - start;
    const bool refused = r.finished && r.status != 0 && took < 10s &&
                         r.output == "polejump: this needs a terminal; connect with plain ssh (or ssh -t) "
                                     "from a terminal.\n";
    return !refused;
}

struct Probe {
    const char* name;
    std::function<bool(const Host&)> wentThrough;
};

const Probe probes[] = {
    {"Shell", probeShell},
    {"CommandOfTheClient", probeCommand},
    {"CommandWithATerminal", probeCommandWithTerminal},
    {"LocalForward", probeLocalForward},
    {"RemoteForward", probeRemoteForward},
    {"DynamicForward", probeDynamicForward},
    {"StreamLocalForward", probeStreamLocalForward},
    {"Sftp", probeSftp},
    {"ScpOverSftp", [](const Host& h) { return probeScp(h, false); }},
    {"ScpOldProtocol", [](const Host& h) { return probeScp(h, true); }},
    {"AgentForwarding", probeAgentForwarding},
    {"X11Forwarding", probeX11Forwarding},
    {"ClientEnvironment", probeClientEnvironment},
    {"HomeFiles", probeHomeFiles},
    {"NoTerminalGetsOneLineAndTheEnd", probeNoTerminal},
};

void PrintTo(const Probe& probe, std::ostream* out) { *out << probe.name; }

class Refusal : public ::testing::TestWithParam<std::tuple<Probe, Recipe>> {};

TEST_P(Refusal, ProbeSeesWhatTheRecipeAllows) {
    requireHost();
    const auto& [probe, recipe] = GetParam();
    Host host(recipe);
    ASSERT_TRUE(host.ready()) << host.log();
    if (recipe == Recipe::shipped) {
        EXPECT_FALSE(probe.wentThrough(host)) << probe.name << " went through the recipe\n" << host.log();
    } else {
        EXPECT_TRUE(probe.wentThrough(host)) << probe.name << " found no hole in the weakened recipe: "
                                             << "the probe cannot see one\n" << host.log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ssh, Refusal, ::testing::Combine(::testing::ValuesIn(probes), ::testing::Values(Recipe::shipped, Recipe::weakened)),
    [](const ::testing::TestParamInfo<Refusal::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Recipe::shipped ? "_Refused" : "_OpenWhenWeakened");
    });

// ---------------------------------------------------------------------------
// Playing.

class Play : public ::testing::Test {
protected:
    void SetUp() override {
        requireHost();
        host_ = std::make_unique<Host>(Recipe::shipped);
        ASSERT_TRUE(host_->ready()) << host_->log();
    }
    std::unique_ptr<Host> host_;
};

bool allGone(const Host& host, std::chrono::milliseconds limit) {
    return pollUntil(limit, [&] { return host.sessionProcesses().empty(); });
}

TEST_F(Play, TitleAKeyTheFirstStatusLineAndCtrlC) {
    auto player = connectPlayer(*host_, {});
    const std::string recorded = host_->dir() + "/screen-bytes";
    player->tmux({"pipe-pane", "-o", "cat >> '" + recorded + "'"});
    Screen screen = player->waitForScreen(showsTitle, deadline);
    ASSERT_TRUE(showsTitle(screen)) << ::testing::PrintToString(screen) << host_->log();

    player->sendText("s");
    screen = player->waitForScreen(e2e::isPlayScreen, deadline);
    ASSERT_TRUE(e2e::isPlayScreen(screen)) << ::testing::PrintToString(screen);
    // The first status line the terminal received, as the game wrote it.
    ASSERT_TRUE(pollUntil(deadline, [&] { return readFile(recorded).find("Speed: ") != std::string::npos; }));
    const std::string bytes = readFile(recorded);
    EXPECT_EQ(bytes.substr(bytes.find("Speed: "), 31), "Speed: 30.025000 km/h Score: 0 ");

    // The game runs alone, with only the terminal's type from outside.
    const pid_t game = host_->gamePid();
    ASSERT_GT(game, 0);
    EXPECT_EQ(readFile("/proc/" + std::to_string(game) + "/environ"), "TERM=tmux-256color" + std::string(1, '\0'));

    // Ctrl-C ends the game, the session and the client.
    const pid_t client = static_cast<pid_t>(std::stol(player->display("#{pane_pid}")));
    player->sendKeys({"C-c"});
    EXPECT_TRUE(allGone(*host_, deadline));
    EXPECT_TRUE(e2e::waitForProcessGone(client, deadline));
}

// The limits the login shell sets on the game.
TEST_F(Play, TheGameRunsUnderThePublicHostsLimits) {
    auto player = connectPlayer(*host_, {});
    ASSERT_TRUE(showsTitle(player->waitForScreen(showsTitle, deadline)));
    const pid_t game = host_->gamePid();
    ASSERT_GT(game, 0);
    const std::string limits = readFile("/proc/" + std::to_string(game) + "/limits");
    for (const char* line : {"Max processes             0                    0",
                             "Max address space         67108864             67108864",
                             "Max file size             0                    0",
                             "Max core file size        0                    0",
                             "Max open files            32                   32"})
        EXPECT_NE(limits.find(line), std::string::npos) << line << "\n" << limits;
}

// A connection that drops: the client killed outright, as when its machine
// or terminal goes away; the game and every process of the session end.
TEST_F(Play, ADroppedConnectionLeavesNoProcess) {
    auto player = connectPlayer(*host_, {});
    ASSERT_TRUE(showsTitle(player->waitForScreen(showsTitle, deadline)));
    player->sendText("s");
    ASSERT_TRUE(e2e::isPlayScreen(player->waitForScreen(e2e::isPlayScreen, deadline)));
    ASSERT_FALSE(host_->sessionProcesses().empty());
    const pid_t client = static_cast<pid_t>(std::stol(player->display("#{pane_pid}")));
    const auto start = Clock::now();
    kill(client, SIGKILL);
    EXPECT_TRUE(allGone(*host_, 10s));
    std::cout << "gone "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms after the client was killed\n";
}

// A client that stops answering while the game draws, as when its link is
// cut or its machine sleeps: sshd's keep-alive checks (every 2 s, 2
// unanswered) end the session.
TEST_F(Play, AClientThatStopsAnsweringIsDroppedWhileTheGameDraws) {
    // Under a shell: tmux would resume its own window's program at once.
    WindowCommand window;
    window.argv = {"sh", "-c", "\"$@\"; exit $?", "sh"};
    const auto ssh = host_->ssh({});
    window.argv.insert(window.argv.end(), ssh.begin(), ssh.end());
    TmuxSession player(window);
    ASSERT_TRUE(showsTitle(player.waitForScreen(showsTitle, deadline)));
    const pid_t client = e2e::childNamed(static_cast<pid_t>(std::stol(player.display("#{pane_pid}"))), "ssh");
    ASSERT_GT(client, 0);
    player.sendText("s");
    ASSERT_TRUE(e2e::isPlayScreen(player.waitForScreen(e2e::isPlayScreen, deadline)));
    const auto start = Clock::now();
    kill(client, SIGSTOP);
    const bool gone = allGone(*host_, 60s);
    kill(client, SIGCONT);
    EXPECT_TRUE(gone) << host_->log();
    std::cout << "gone "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms after the client stopped\n";
}

// ---------------------------------------------------------------------------
// A flood of input.

// A field of /proc/PID/status ("VmRSS", "VmHWM") or /proc/PID/io ("rchar",
// "syscr"), in the units it has there; -1 when it cannot be read.
long long procField(pid_t pid, const std::string& file, const std::string& key) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/" + file));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
    return -1;
}

std::vector<pid_t> gamesOf(const Host& host) {
    std::vector<pid_t> games;
    for (pid_t pid : host.accountProcesses())
        if (programName(pid) == "polejump") games.push_back(pid);
    return games;
}

// What a flooding client sends, over and over: random bytes (but Ctrl-C,
// Ctrl-\ and Ctrl-Z, which end or stop the game as they should), with key
// sequences, a lone ESC, the starts of status answers and whole answers
// (ESC [ 0 n) among them.
std::string floodBlock() {
    std::mt19937 random(28);
    const char* const pieces[] = {"\x1b[0n", "\x1b[A", "\x1b[B", "\x1b", "\x1b[", "\x1b[0", "\x1bOP", "y\n"};
    std::string block;
    while (block.size() < 65536) {
        if (random() % 10 < 3) {
            block += pieces[random() % (sizeof pieces / sizeof pieces[0])];
            continue;
        }
        for (unsigned n = 1 + random() % 16; n > 0; --n) {
            const char c = static_cast<char>(random() % 256);
            if (c != '\x03' && c != '\x1c' && c != '\x1a') block += c;
        }
    }
    return block;
}

// Writes floodBlock() over and over into a named pipe, as fast as its
// reader takes it, until stopped; a reader that goes ends it too.
class FloodWriter {
public:
    explicit FloodWriter(const std::string& pipe) : block_(floodBlock()) {
        sigaction(SIGPIPE, nullptr, &pipeAction_);
        signal(SIGPIPE, SIG_IGN);  // a reader that has gone: a failed write
        thread_ = std::thread([this, pipe] {
            // Opened once the reader is there (ENXIO until then).
            int fd = -1;
            while (writing_ && (fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
                std::this_thread::sleep_for(20ms);
            size_t at = 0;
            while (writing_) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = write(fd, block_.data() + at, std::min<size_t>(4096, block_.size() - at));
                if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                if (n > 0) {
                    sent_ += n;
                    at = (at + size_t(n)) % block_.size();
                }
            }
            if (fd >= 0) close(fd);
        });
    }
    ~FloodWriter() { stop(); }
    FloodWriter(const FloodWriter&) = delete;
    FloodWriter& operator=(const FloodWriter&) = delete;

    void stop() {
        writing_ = false;
        if (thread_.joinable()) thread_.join();
        sigaction(SIGPIPE, &pipeAction_, nullptr);
    }
    long long sent() const { return sent_; }

private:
    std::string block_;
    std::atomic<bool> writing_{true};
    std::atomic<long long> sent_{0};
    struct sigaction pipeAction_{};
    std::thread thread_;
};

// The pace of a game read from its player's screen: the speed on the status
// line grows 0.025 km/h a tick, so a rise from one change of the line to
// the next is that many ticks in that time. A screen the game holds back
// (a terminal that is slow to answer, or a flood with answers in it) shows
// the latest state when it comes, so the changes are the moments to count
// from; a fall (a new run) or a screen out of play starts afresh.
//
// Whether the game goes on is read from the playfield (the lines above the
// status line): poles scroll at every tick, so it changes from one look to
// the next while the game plays, and stands still only while the game
// does. The status line is no proof either way: in the flooder's window the
// answers tmux gives to the game's status requests land on the terminal of
// an ssh client whose input is not a terminal, which echoes them onto it.
struct Pace {
    static constexpr size_t fieldLines = 20;
    double ticks = 0;
    double seconds = 0;
    std::optional<double> lastSpeed;
    Clock::time_point lastChange;
    int changes = 0;
    Screen lastField;
    Clock::time_point lastMove;
    double longestStill = 0;

    explicit Pace(Clock::time_point start) : lastMove(start) {}

    void look(const Screen& screen, Clock::time_point when) {
        const Screen field(screen.begin(), screen.begin() + long(std::min(screen.size(), fieldLines)));
        if (field != lastField) {
            if (!lastField.empty()) moved(when);
            lastField = field;
        }
        std::optional<double> speed;
        double value = 0;
        for (const std::string& line : screen)
            if (std::sscanf(line.c_str(), "Speed: %lf km/h Score:", &value) == 1) speed = value;
        if (speed && lastSpeed && *speed == *lastSpeed) return;
        if (speed && lastSpeed && *speed > *lastSpeed) {
            ticks += (*speed - *lastSpeed) / 0.025;
            seconds += std::chrono::duration<double>(when - lastChange).count();
        }
        lastSpeed = speed;
        lastChange = when;
    }
    void moved(Clock::time_point when) {
        ++changes;
        longestStill = std::max(longestStill, std::chrono::duration<double>(when - lastMove).count());
        lastMove = when;
    }
    // Once the watch is over: the time since the last change counts too.
    void end(Clock::time_point when) {
        longestStill = std::max(longestStill, std::chrono::duration<double>(when - lastMove).count());
    }
    double perSecond() const { return seconds > 0 ? ticks / seconds : 0; }
};

// One client sends input as fast as its link takes it for 30 s, beside ten
// ordinary players: the flooded game keeps its pace and its memory and
// takes the flood in pieces, and it ends with its client; the others keep
// theirs: every game goes on playing through the whole flood, its
// playfield changing again and again, never still for long. That holds on a
// slow, busy machine too; how fast they play (25 ticks a second at full
// pace) belongs to `bench/run flood`, and the figures are printed here only
// to be read.
TEST_F(Play, AFloodOfInputHoldsUpNobody) {
    constexpr int players = 10;
    constexpr auto floodTime = 30s;
    std::vector<std::unique_ptr<TmuxSession>> ordinary;
    for (int i = 0; i < players; ++i) ordinary.push_back(connectPlayer(*host_, {}));
    for (auto& player : ordinary) {
        ASSERT_TRUE(showsTitle(player->waitForScreen(showsTitle, deadline))) << host_->log();
        player->sendText("s");
    }
    ASSERT_TRUE(pollUntil(deadline, [&] { return gamesOf(*host_).size() == players; }));
    const std::vector<pid_t> ordinaryGames = gamesOf(*host_);

    // The flooder: ssh with a terminal asked for (-tt), its standard input
    // the pipe this test writes to, its escape character off; its screen
    // is the tmux window. The first byte leaves the title.
    const std::string keys = host_->dir() + "/flood";
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    WindowCommand window;
    window.argv = {"sh", "-c", "exec \"$@\" < \"$0\"", keys};
    const auto ssh = host_->ssh({"-tt", "-e", "none"});
    window.argv.insert(window.argv.end(), ssh.begin(), ssh.end());
    TmuxSession flooder(window);
    FloodWriter flood(keys);

    pid_t game = -1;
    pollUntil(deadline, [&] {
        for (pid_t pid : gamesOf(*host_))
            if (std::find(ordinaryGames.begin(), ordinaryGames.end(), pid) == ordinaryGames.end()) game = pid;
        return game > 0;
    });
    ASSERT_GT(game, 0) << ::testing::PrintToString(flooder.capture()) << host_->log();
    // The flooder's session: its game and the sshd processes above it.
    std::vector<pid_t> session = {game};
    for (pid_t up = parentOf(game); up > 1 && up != host_->sshd(); up = parentOf(up)) session.push_back(up);

    // Every player's pace over the flood, from the screens; every ordinary
    // player keeps playing (a key on a screen out of play).
    const auto start = Clock::now();
    std::vector<Pace> paces(players + 1, Pace(start));
    long long firstHighWater = -1;
    Screen lastFlooderScreen;
    while (Clock::now() - start < floodTime) {
        for (int i = 0; i <= players; ++i) {
            const Screen screen = i < players ? ordinary[size_t(i)]->capture() : flooder.capture();
            paces[size_t(i)].look(screen, Clock::now());
            if (i == players) lastFlooderScreen = screen;
            if (i < players && !e2e::isPlayScreen(screen)) ordinary[size_t(i)]->sendText("s");
        }
        // Once the flood has had a while to fill every buffer on its way.
        if (firstHighWater < 0 && Clock::now() - start > 5s) firstHighWater = procField(game, "status", "VmHWM");
        std::this_thread::sleep_for(100ms);
    }
    for (Pace& pace : paces) pace.end(Clock::now());
    const long long highWater = procField(game, "status", "VmHWM");
    const long long resident = procField(game, "status", "VmRSS");
    const long long bytes = procField(game, "io", "rchar");
    const long long reads = procField(game, "io", "syscr");
    long long ordinaryHighWater = 0;
    for (pid_t pid : ordinaryGames) ordinaryHighWater = std::max(ordinaryHighWater, procField(pid, "status", "VmHWM"));

    // The client goes: the flooder's session ends, all of it.
    const pid_t client = static_cast<pid_t>(std::stol(flooder.display("#{pane_pid}")));
    kill(client, SIGTERM);
    flood.stop();
    const long long sent = flood.sent();
    const bool sessionGone = pollUntil(deadline, [&] {
        return std::none_of(session.begin(), session.end(), [](pid_t pid) { return e2e::processAlive(pid); });
    });

    std::ostringstream figures;
    figures << "flood: " << sent / 1024 << " KiB sent in " << floodTime.count() << " s; the game read " << bytes
            << " bytes in " << reads << " read calls; VmHWM " << firstHighWater << " KiB after 5 s, " << highWater
            << " KiB at the end (VmRSS " << resident << " KiB; ordinary games at most " << ordinaryHighWater
            << " KiB); ticks a second: flooded " << paces[players].perSecond() << " over "
            << paces[players].seconds << " s of play, " << paces[players].changes
            << " changes of its playfield, still for " << paces[players].longestStill
            << " s at the most; ordinary";
    for (int i = 0; i < players; ++i)
        figures << " " << paces[size_t(i)].perSecond() << " (" << paces[size_t(i)].changes << ", "
                << paces[size_t(i)].longestStill << " s)";
    std::cout << figures.str() << "\n";
    figures << "\nthe flooder's screen at the end:\n" << ::testing::PrintToString(lastFlooderScreen);

    // The flood was one: the link took far more than any player types, and
    // the game met it.
    EXPECT_GT(sent, 256 * 1024) << figures.str();
    EXPECT_GT(bytes, 4096) << figures.str();
    // In pieces, not a read call for each key.
    EXPECT_GT(bytes, reads * 16) << figures.str();
    // No growth: what is not taken waits in the terminal, not in the game.
    EXPECT_LE(highWater, firstHighWater + 64) << figures.str();
    EXPECT_LE(highWater, ordinaryHighWater + 256) << figures.str();
    // Every game played on through the flood: its playfield never stood
    // still for a third of the flood (so it changed three times at least,
    // however few looks a slow machine takes). A game held up by its input
    // stands still. On a quiet machine the ordinary fields change at almost
    // every look and stand still for under a second (a game-over's half
    // second and the key after it), the flooded one for under two (it dies
    // more, jumping at every key).
    const double stillAtMost = std::chrono::duration<double>(floodTime).count() / 3;
    for (int i = 0; i <= players; ++i) {
        const std::string who = i < players ? "player " + std::to_string(i) : "the flooded game";
        EXPECT_GE(paces[size_t(i)].changes, 3) << who << ": " << figures.str();
        EXPECT_LT(paces[size_t(i)].longestStill, stillAtMost) << who << ": " << figures.str();
    }
    EXPECT_TRUE(sessionGone) << figures.str();
    EXPECT_TRUE(e2e::waitForProcessGone(client, deadline));
    // The ordinary players play on.
    for (pid_t pid : ordinaryGames) EXPECT_TRUE(e2e::processAlive(pid));
    ordinary.clear();
    EXPECT_TRUE(allGone(*host_, deadline));
}


// ---------------------------------------------------------------------------
// A full host: the capacity play, and whoever comes next is told so at once.

constexpr int smallCapacity = 3;

class FullHost : public ::testing::Test {
protected:
    void SetUp() override {
        requireHost();
        HostOptions options;
        options.capacity = smallCapacity;
        host_ = std::make_unique<Host>(options);
        ASSERT_TRUE(host_->ready()) << host_->log();
    }

    std::unique_ptr<TmuxSession> connect() const { return startClient(host_->ssh({})); }

    // Processes of the sessions that belong to no game being played: what a
    // session turned away, or one whose game ended, would leave behind.
    std::vector<pid_t> leftovers() const {
        std::set<pid_t> kept;
        for (pid_t game : host_->games())
            for (pid_t pid = game; pid > 1 && pid != host_->sshd(); pid = parentOf(pid)) kept.insert(pid);
        std::vector<pid_t> left;
        for (pid_t pid : host_->sessionProcesses())
            if (kept.count(pid) == 0) left.push_back(pid);
        return left;
    }

    // The host settles with exactly this many games and nothing else.
    bool settlesAt(size_t games) const {
        return pollUntil(deadline, [&] { return host_->games().size() == games && leftovers().empty(); });
    }

    // One more player is turned away with the line, the client's status 1.
    void nextIsTurnedAway() const {
        const auto start = Clock::now();
        auto player = connect();
        const Screen screen = player->waitForScreen([](const Screen& s) { return clientStatus(s) >= 0; }, deadline);
        std::cout << "one more turned away "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
                  << " ms after the client started\n";
        EXPECT_TRUE(showsText(screen, fullLine(smallCapacity))) << ::testing::PrintToString(screen);
        EXPECT_EQ(clientStatus(screen), 1) << ::testing::PrintToString(screen);
    }

    std::unique_ptr<Host> host_;
};

// Capacity + 5 connect at once: exactly the capacity play, the other five
// get one line that says the host is full, and nothing of their sessions
// stays. Those playing play on.
TEST_F(FullHost, TheCapacityPlayAndTheRestAreToldAtOnce) {
    const int comers = smallCapacity + 5;
    std::vector<std::unique_ptr<TmuxSession>> players;
    std::vector<Clock::time_point> started;
    for (int i = 0; i < comers; ++i) {
        started.push_back(Clock::now());
        players.push_back(connect());
    }
    std::vector<Outcome> outcomes(comers, Outcome::undecided);
    std::vector<Clock::duration> took(comers);
    pollUntil(deadline, [&] {
        bool all = true;
        for (int i = 0; i < comers; ++i) {
            if (outcomes[i] != Outcome::undecided) continue;
            outcomes[i] = outcomeOf(players[i]->capture(), smallCapacity);
            took[i] = Clock::now() - started[i];
            all = all && outcomes[i] != Outcome::undecided;
        }
        return all;
    });
    int playing = 0;
    int full = 0;
    for (int i = 0; i < comers; ++i) {
        const Screen screen = players[i]->capture();
        if (outcomes[i] == Outcome::playing) {
            ++playing;
            continue;
        }
        ASSERT_EQ(outcomes[i], Outcome::full) << ::testing::PrintToString(screen) << host_->log();
        ++full;
        EXPECT_EQ(clientStatus(screen), 1);
        // The line alone: nothing else reached the terminal before it.
        EXPECT_EQ(screen.front().substr(0, fullLine(smallCapacity).size()), fullLine(smallCapacity));
        std::cout << "turned away "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count()
                  << " ms after the client started\n";
    }
    EXPECT_EQ(playing, smallCapacity);
    EXPECT_EQ(full, 5);
    EXPECT_TRUE(settlesAt(smallCapacity)) << ::testing::PrintToString(leftovers());

    // Those playing play: a key starts a run on every one of them.
    for (auto& player : players) {
        if (!showsTitle(player->capture())) continue;
        player->sendText("s");
        EXPECT_TRUE(e2e::isPlayScreen(player->waitForScreen(e2e::isPlayScreen, deadline)));
    }
}

// Players who leave free their slots for the next, who are let in up to
// the capacity and no further.
TEST_F(FullHost, WhenPlayersLeaveNewOnesGetIn) {
    std::vector<std::unique_ptr<TmuxSession>> players;
    for (int i = 0; i < smallCapacity; ++i) {
        players.push_back(connect());
        ASSERT_EQ(waitForOutcome(*players.back(), smallCapacity), Outcome::playing) << host_->log();
    }
    nextIsTurnedAway();
    // One quits with Ctrl-C, one closes the terminal.
    players[0]->sendKeys({"C-c"});
    EXPECT_GE(clientStatus(players[0]->waitForScreen([](const Screen& s) { return clientStatus(s) >= 0; }, deadline)), 0);
    players[1].reset();
    ASSERT_TRUE(settlesAt(smallCapacity - 2)) << ::testing::PrintToString(leftovers());
    for (int i = 0; i < 2; ++i) {
        players.push_back(connect());
        EXPECT_EQ(waitForOutcome(*players.back(), smallCapacity), Outcome::playing) << host_->log();
    }
    nextIsTurnedAway();
    EXPECT_TRUE(settlesAt(smallCapacity));
}

// However a game ends, its slot is free again, and only its: after each
// end, one new player gets in and the next is turned away.
TEST_F(FullHost, EveryWayAGameEndsFreesItsSlot) {
    struct Way {
        const char* name;
        std::function<void(const TmuxSession& player, pid_t game)> end;
    };
    const Way ways[] = {
        {"kill -9 of the game", [](const TmuxSession&, pid_t game) { kill(game, SIGKILL); }},
        {"the game crashing", [](const TmuxSession&, pid_t game) { kill(game, SIGSEGV); }},
        {"kill -9 of its sshd processes",
         [](const TmuxSession&, pid_t game) {
             // The session's sshd running as the account, and the one
             // running as root above it.
             const pid_t user = parentOf(game);
             const pid_t privileged = parentOf(user);
             kill(user, SIGKILL);
             kill(privileged, SIGKILL);
         }},
        {"a dropped connection (the client killed)",
         [](const TmuxSession& player, pid_t) { kill(clientPid(player), SIGKILL); }},
    };
    std::vector<std::unique_ptr<TmuxSession>> players;
    for (int i = 0; i < smallCapacity; ++i) {
        players.push_back(connect());
        ASSERT_EQ(waitForOutcome(*players.back(), smallCapacity), Outcome::playing) << host_->log();
    }
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The oldest player goes: its game is the one started first.
        std::vector<pid_t> games = host_->games();
        ASSERT_EQ(games.size(), static_cast<size_t>(smallCapacity));
        const pid_t game = *std::min_element(games.begin(), games.end());
        way.end(*players.front(), game);
        EXPECT_TRUE(e2e::waitForProcessGone(game, deadline));
        EXPECT_TRUE(settlesAt(smallCapacity - 1)) << ::testing::PrintToString(leftovers());
        players.erase(players.begin());
        players.push_back(connect());
        EXPECT_EQ(waitForOutcome(*players.back(), smallCapacity), Outcome::playing) << host_->log();
        nextIsTurnedAway();
    }
    EXPECT_TRUE(settlesAt(smallCapacity));
}

// The slots are the account's alone: no other account can open one (and
// so hold it), and the account cannot make one.
TEST_F(FullHost, OnlyTheAccountCanHoldASlotAndItCannotMakeOne) {
    const std::string inHost = "nsenter --mount --target " + std::to_string(host_->sshd()) + " ";
    const Result other = runFor({"sh", "-c", inHost + "setpriv --reuid=nobody --regid=nogroup --clear-groups "
                                                      "flock -n /var/lib/polejump/slots/1 true"},
                                deadline);
    EXPECT_NE(other.status, 0) << other.output;
    EXPECT_NE(other.output.find("Permission denied"), std::string::npos) << other.output;
    const Result account = runFor({"sh", "-c", inHost + "setpriv --reuid=polejump --regid=polejump --clear-groups "
                                                        "touch /var/lib/polejump/slots/1000"},
                                  deadline);
    EXPECT_NE(account.status, 0) << account.output;
    EXPECT_NE(account.output.find("Permission denied"), std::string::npos) << account.output;
    // The account itself can: what login-shell does.
    const Result itself = runFor({"sh", "-c", inHost + "setpriv --reuid=polejump --regid=polejump --clear-groups "
                                                       "flock -n /var/lib/polejump/slots/1 true"},
                                 deadline);
    EXPECT_EQ(itself.status, 0) << itself.output;
}

// What the caller's environment holds reaches neither Perl nor the game:
// `su polejump` keeps it, and Perl would load a module that PERL5OPT and
// PERL5LIB name. Against a login shell that starts Perl without emptying
// the environment first, the same probe must see the module run.
TEST_F(FullHost, TheCallersEnvironmentChangesNothing) {
    const std::string modules = host_->dir() + "/modules";
    fs::create_directory(modules);
    // Open to the account, which leaves a mark there if the module runs
    // (the game's title would clear a line on the terminal).
    chmod(modules.c_str(), 0777);
    const std::string mark = modules + "/ran";
    writeFile(modules + "/PolejumpProbe.pm", "BEGIN { open(my $f, '>', '" + mark + "') and close($f) } 1;\n");
    const std::string weakened = host_->dir() + "/weak-login-shell";
    std::string text = readFile(recipeFolder() + "/login-shell");
    const std::string emptied = "exec /usr/bin/env -i \"TERM=${TERM:-}\" /usr/bin/perl";
    ASSERT_NE(text.find(emptied), std::string::npos) << "login-shell no longer starts Perl this way";
    text.replace(text.find(emptied), emptied.size(), "exec /usr/bin/perl");
    writeFile(weakened, text, 0755);
    for (const std::string& shell : {std::string("/usr/share/polejump/ssh/login-shell"), weakened}) {
        SCOPED_TRACE(shell);
        WindowCommand window;
        window.argv = {"nsenter", "--mount", "--target", std::to_string(host_->sshd()), "env",
                       "PERL5LIB=" + modules, "PERL5OPT=-MPolejumpProbe", "setpriv", "--reuid=polejump",
                       "--regid=polejump", "--clear-groups", shell};
        TmuxSession player(window);
        const Screen screen = player.waitForScreen(showsTitle, deadline);
        EXPECT_TRUE(showsTitle(screen)) << ::testing::PrintToString(screen);
        EXPECT_EQ(fs::exists(mark), shell == weakened);
        fs::remove(mark);
    }
}

// What a host has installed, in a namespace of the test's own: the recipe's
// folder from the source, an empty file as the game, and no capacity set.
// The recipe's folder is the script's $0.
const char* const inNamespace =
    "mount --bind \"$0\" /usr/share/polejump/ssh && mount -t tmpfs x /usr/games && "
    "touch /usr/games/polejump && chmod 755 /usr/games/polejump && "
    "mount -t tmpfs x /etc/polejump && mount -t tmpfs x /var/lib/polejump/slots && "
    "mount -t tmpfs x /etc/ssh/sshd_config.d && ";

// add-account again leaves the account as it was, and repairs what changed.
// With no capacity set, it writes one (50 players a core) and makes a slot
// for each player that only the account's group can open.
TEST(AddAccount, RunsAgainAndRepairs) {
    requireHost();
    Host host(Recipe::shipped);  // made the account
    ASSERT_TRUE(host.ready()) << host.log();
    ASSERT_EQ(runFor({"usermod", "--shell", "/bin/sh", "--home", "/tmp", "polejump"}, deadline).output, "");
    const Result again = runFor(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         std::string(inNamespace) + "/usr/share/polejump/ssh/add-account && "
         "stat -c '%U:%G %a %n' /var/lib/polejump/slots /var/lib/polejump/slots/* && "
         "echo capacity $(cat /etc/polejump/capacity) && nproc && "
         "grep -v '^#' /etc/ssh/sshd_config.d/polejump-limits.conf",
         recipeFolder()},
        deadline);
    EXPECT_EQ(again.status, 0) << again.output;
    // The capacity it wrote, and a slot for each player, root's and the
    // account group's to read alone.
    std::istringstream lines(again.output);
    std::string line;
    int capacity = -1;
    int cores = -1;
    int slotFiles = 0;
    bool folderSeen = false;
    std::vector<std::string> limits;
    while (std::getline(lines, line)) {
        if (line.rfind("MaxStartups ", 0) == 0 || line.rfind("PerSourceMaxStartups ", 0) == 0 ||
            line.rfind("LoginGraceTime ", 0) == 0) {
            limits.push_back(line);
        } else if (line.rfind("capacity ", 0) == 0) {
            capacity = std::stoi(line.substr(9));
        } else if (line.find_first_not_of("0123456789") == std::string::npos && !line.empty()) {
            cores = std::stoi(line);
        } else if (line == "root:polejump 750 /var/lib/polejump/slots") {
            folderSeen = true;
        } else if (line.rfind("root:polejump 440 /var/lib/polejump/slots/", 0) == 0) {
            ++slotFiles;
        } else if (line.rfind("add-account: ", 0) != 0) {
            ADD_FAILURE() << "unexpected: " << line;
        }
    }
    EXPECT_TRUE(folderSeen) << again.output;
    EXPECT_EQ(capacity, 50 * cores) << again.output;
    EXPECT_EQ(slotFiles, capacity) << again.output;
    // sshd's limits for strangers, from the capacity: no arrival dropped up
    // to three a player (at least 100), ten at once from one address.
    const int start = std::max(100, 3 * capacity);
    EXPECT_EQ(limits, (std::vector<std::string>{"MaxStartups " + std::to_string(start) + ":30:" +
                                                    std::to_string(2 * start),
                                                "PerSourceMaxStartups 10", "LoginGraceTime 30"}))
        << again.output;
    const passwd* entry = getpwnam("polejump");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->pw_shell, "/usr/share/polejump/ssh/login-shell");
    EXPECT_STREQ(entry->pw_dir, "/var/lib/polejump");
    // Still a player's way in.
    auto player = connectPlayer(host, {});
    EXPECT_TRUE(showsTitle(player->waitForScreen(showsTitle, deadline)));
}

// What add-account needs, each missing in turn: a clear error, no account
// touched.
TEST(AddAccount, SaysWhatIsMissing) {
    requireHost();
    struct Case {
        const char* hide;  // run before add-account, in the namespace
        const char* says;
    };
    const Case cases[] = {
        {"mount --bind /dev/null /usr/sbin/sshd", "/usr/sbin/sshd is missing"},
        {"mount -t tmpfs x /etc/ssh", "/etc/ssh/sshd_config.d is missing"},
        {"rm /usr/games/polejump", "/usr/games/polejump is missing"},
        {"echo 0 >/etc/polejump/per-source", "/etc/polejump/per-source must hold one whole number above 0"},
        // An sshd that does not know a setting of the limits (one older than
        // OpenSSH 8.5 has no PerSourceMaxStartups): they are not put where
        // the next start of the machine's sshd would stumble on them.
        {"printf '#!/bin/sh\\necho \"Bad configuration option: PerSourceMaxStartups\" >&2; exit 255\\n' "
         ">/tmp/polejump-old-sshd && chmod 755 /tmp/polejump-old-sshd && "
         "mount --bind /tmp/polejump-old-sshd /usr/sbin/sshd && rm /tmp/polejump-old-sshd",
         "sshd does not take the limits (Bad configuration option: PerSourceMaxStartups)"},
    };
    makeMountPoints();
    for (const Case& c : cases) {
        const std::string script = std::string(inNamespace) + c.hide +
                                   " && { /usr/share/polejump/ssh/add-account; status=$?; "
                                   "echo \"in sshd_config.d: [$(ls /etc/ssh/sshd_config.d 2>/dev/null)]\"; "
                                   "exit $status; }";
        const Result r = runFor(
            {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, recipeFolder()}, deadline);
        EXPECT_EQ(r.status, 1) << c.hide << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.hide << ": " << r.output;
        // No limits left behind for sshd to read.
        EXPECT_NE(r.output.find("in sshd_config.d: []"), std::string::npos) << c.hide << ": " << r.output;
    }
}

// ---------------------------------------------------------------------------
// Strangers at the door: many arrivals at once, and one stranger holding
// connections open without logging in. Each player is a real ssh client in
// a pseudo-terminal of the test's own (forty tmux servers at once would
// cost more than the logins measured) from a loopback address of its own
// (ssh -b), as strangers from all over come; what it prints is read as it
// comes.

class Arrival {
public:
    Arrival(const Host& host, const std::string& source) {
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        const std::vector<std::string> argv = host.ssh({"-b", source});
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            setenv("TERM", "xterm", 1);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (master_ >= 0) fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Arrival() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    Arrival(const Arrival&) = delete;
    Arrival& operator=(const Arrival&) = delete;

    // What the client printed so far, and whether it has ended.
    void take() {
        char buffer[4096];
        for (ssize_t n; master_ >= 0 && (n = read(master_, buffer, sizeof buffer)) > 0;)
            output_.append(buffer, static_cast<size_t>(n));
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // What it wrote before it ended is still in the terminal.
            for (ssize_t n; master_ >= 0 && (n = read(master_, buffer, sizeof buffer)) > 0;)
                output_.append(buffer, static_cast<size_t>(n));
        }
    }
    // At the title, told the host is full, ended with neither (a bare ssh
    // failure), or not yet known.
    Outcome outcome(int capacity) {
        take();
        if (output_.find("Press any key to start.") != std::string::npos) return Outcome::playing;
        if (output_.find(fullLine(capacity)) != std::string::npos) return Outcome::full;
        return pid_ < 0 ? Outcome::ended : Outcome::undecided;
    }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
};

// Waits until every arrival's outcome is known; the outcomes.
std::vector<Outcome> outcomesOf(std::vector<std::unique_ptr<Arrival>>& arrivals, int capacity,
                                std::chrono::milliseconds limit) {
    std::vector<Outcome> outcomes(arrivals.size(), Outcome::undecided);
    pollUntil(limit, [&] {
        bool all = true;
        for (size_t i = 0; i < arrivals.size(); ++i) {
            if (outcomes[i] == Outcome::undecided) outcomes[i] = arrivals[i]->outcome(capacity);
            all = all && outcomes[i] != Outcome::undecided;
        }
        return all;
    });
    return outcomes;
}

// A surge: many more strangers than the host holds arrive at once, each
// from an address of its own. Every one hears from the game: the capacity
// get the title, the rest the line that the host is full. None is dropped
// by sshd before the game can say anything, as Debian's own MaxStartups
// (10:30:100) drops a share of the connections past ten logging in.
TEST(Strangers, ASurgeHearsTheGameEveryOne) {
    requireHost();
    constexpr int capacity = 3;
    constexpr int comers = 40;
    HostOptions options;
    options.capacity = capacity;
    Host host(options);
    ASSERT_TRUE(host.ready()) << host.log();
    std::vector<std::unique_ptr<Arrival>> arrivals;
    for (int i = 0; i < comers; ++i)
        arrivals.push_back(std::make_unique<Arrival>(host, "127.0.4." + std::to_string(i + 1)));
    const auto start = Clock::now();
    const std::vector<Outcome> outcomes = outcomesOf(arrivals, capacity, 4 * deadline);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    int playing = 0, full = 0;
    for (int i = 0; i < comers; ++i) {
        playing += outcomes[size_t(i)] == Outcome::playing;
        full += outcomes[size_t(i)] == Outcome::full;
        EXPECT_TRUE(outcomes[size_t(i)] == Outcome::playing || outcomes[size_t(i)] == Outcome::full)
            << "arrival " << i + 1 << " of " << comers << " heard nothing from the game; its ssh said: "
            << arrivals[size_t(i)]->output();
    }
    std::cout << comers << " arrivals at once: " << playing << " at the title, " << full
              << " told the host is full, " << comers - playing - full << " without a word from the game; all "
              << "known " << took << " ms after the first started\n";
    EXPECT_EQ(playing, capacity);
    EXPECT_EQ(full, comers - capacity);
}

// One stranger opens many connections from one address and never finishes
// a login. sshd keeps only a few of them (PerSourceMaxStartups) and drops
// those it keeps after the grace time (LoginGraceTime), and honest players
// from other addresses, coming one after another meanwhile, all get the
// title. With Debian's settings the stranger's connections count against
// the room of everyone (MaxStartups), and sshd drops many of the players.
TEST(Strangers, OneStrangerCannotHoldTheDoor) {
    requireHost();
    constexpr int capacity = 8;
    constexpr int honest = 6;
    constexpr int held = 60;
    HostOptions options;
    options.capacity = capacity;
    Host host(options);
    ASSERT_TRUE(host.ready()) << host.log();
    // Each connection shows sshd's banner when sshd keeps it, and is closed
    // at once when it does not; the stranger sends nothing.
    std::vector<int> kept;
    for (int i = 0; i < held; ++i) {
        const int s = connectFrom("127.0.5.1", host.port());
        if (s < 0) continue;
        if (readSome(s, deadline).rfind("SSH-2.0-", 0) == 0) {
            kept.push_back(s);
        } else {
            close(s);
        }
    }
    const auto heldFrom = Clock::now();
    std::cout << "sshd kept " << kept.size() << " of the stranger's " << held << " connections\n";
    EXPECT_LE(kept.size(), 10u) << "the per-source limit is 10";
    EXPECT_GE(kept.size(), 1u);
    std::vector<std::unique_ptr<Arrival>> players;
    for (int i = 0; i < honest; ++i) {
        players.push_back(std::make_unique<Arrival>(host, "127.0.6." + std::to_string(i + 1)));
        const Outcome outcome = [&] {
            Outcome o = Outcome::undecided;
            pollUntil(deadline, [&] { return (o = players.back()->outcome(capacity)) != Outcome::undecided; });
            return o;
        }();
        EXPECT_EQ(outcome, Outcome::playing) << "honest player " << i + 1 << " of " << honest << "; its ssh said: "
                                             << players.back()->output();
    }
    // The connections the stranger still holds are dropped once the grace
    // time is over (30 s; Debian's is 120 s).
    // Closed by sshd: the end of the stream, after whatever is unread.
    const auto closedBySshd = [](int s) {
        for (;;) {
            char buffer[512];
            const ssize_t n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
    };
    const auto allClosed = [&] {
        return std::all_of(kept.begin(), kept.end(), closedBySshd);
    };
    EXPECT_TRUE(pollUntil(45s, allClosed)) << "the stranger's connections were still open";
    std::cout << "the stranger's connections were closed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heldFrom).count()
              << " ms after it opened them\n";
    for (int s : kept) close(s);
}

}  // namespace
