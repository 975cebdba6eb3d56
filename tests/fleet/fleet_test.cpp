// Many hosts behind HAProxy, as the recipe's sample (packaging/ssh/haproxy.cfg)
// sets them up: three private sshd servers with the recipe, on 127.0.1.1,
// 127.0.1.2 and 127.0.1.3, each with the drop-in, the account, a capacity of
// its own and the one host key they share, and Debian's haproxy on 127.0.0.1
// in front of them, with a configuration made from the sample by changing
// only where things are (addresses, ports, the runtime socket, the log) and
// the hosts' maxconn for the tests' small capacity. haproxy runs under a
// hard limit of open files (8,192) far below what a balancer's own host may
// allow, as in many containers: the sample has to start there as it is.
// Each host's per-source limit for logins is none, as the recipe says for
// a host behind a balancer. Real ssh clients connect
// through it from addresses of their own (ssh -b), and know the one host key
// with StrictHostKeyChecking yes.
//
// Everything runs as root on loopback addresses (tests/ssh/ssh_host.h).
#include <regex>

#include "tests/ssh/ssh_host.h"

namespace {

using namespace sshtest;

constexpr int hostCount = 3;
constexpr int capacity = 3;
// Room for players logging in and those being told a host is full, as the
// sample leaves a tenth more than the capacity (here, a whole fleet more).
constexpr int hostMaxconn = capacity + 3;
// The hard limit of open files haproxy runs under.
constexpr int openFiles = 8192;

std::string sampleConfig() { return readFile(std::string(POLEJUMP_SOURCE_DIR) + "/packaging/ssh/haproxy.cfg"); }

// Replaces what the pattern matches, which must be there exactly once: a
// sample changed out of this shape fails here rather than being tested as
// something else.
std::string replaceOnce(const std::string& text, const std::string& pattern, const std::string& with) {
    const std::regex re(pattern);
    const auto count = std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
    EXPECT_EQ(count, 1) << "the sample no longer has one match for " << pattern;
    return std::regex_replace(text, re, with);
}

// A number the sample sets, found by the pattern's first group.
int sampleNumber(const std::string& pattern) {
    const std::string text = sampleConfig();
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "the sample has no " << pattern;
        return -1;
    }
    return std::stoi(m[1]);
}

std::string hostAddress(int i) { return "127.0.1." + std::to_string(i + 1); }

// True when the connection shows an SSH banner; false when it is closed
// without one.
bool showsBanner(int s) { return readSome(s, deadline).rfind("SSH-2.0-", 0) == 0; }

class Fleet : public ::testing::Test {
protected:
    void SetUp() override {
        requireHost();
        ASSERT_EQ(access("/usr/sbin/haproxy", X_OK), 0) << "haproxy is missing: apt-get install haproxy";
        char name[] = "/tmp/polejump-fleet-XXXXXX";
        dir_ = mkdtemp(name);
        chmod(dir_.c_str(), 0755);
        hostKey_ = dir_ + "/host_key";
        ASSERT_TRUE(runFor({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey_}, deadline).finished);
        hostPort_ = freePort();
        port_ = freePort();
        // The one key the players know, under the balancer's address.
        std::string publicKey = readFile(hostKey_ + ".pub");
        publicKey = publicKey.substr(0, publicKey.find(' ', publicKey.find(' ') + 1));
        writeFile(dir_ + "/known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + publicKey + "\n");
        for (int i = 0; i < hostCount; ++i) {
            hosts_.push_back(startHost(i));
            ASSERT_TRUE(hosts_.back()->ready()) << hosts_.back()->log();
        }
        writeFile(dir_ + "/haproxy.cfg", testConfig());
        const std::string limit = std::to_string(openFiles) + ":" + std::to_string(openFiles);
        haproxy_ = std::make_unique<Background>(
            std::vector<std::string>{"prlimit", "--nofile=" + limit, "/usr/sbin/haproxy", "-db", "-f",
                                     dir_ + "/haproxy.cfg"},
            dir_ + "/haproxy.log");
        ASSERT_TRUE(pollUntil(deadline, [&] {
            for (int i = 0; i < hostCount; ++i)
                if (state(i) != "UP") return false;
            return true;
        })) << readFile(dir_ + "/haproxy.log") << stats();
    }

    void TearDown() override {
        players_.clear();
        haproxy_.reset();
        hosts_.clear();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::unique_ptr<Host> startHost(int i) const {
        HostOptions options;
        options.capacity = capacity;
        options.address = hostAddress(i);
        options.port = hostPort_;
        options.hostKey = hostKey_;
        options.perSource = "none";
        return std::make_unique<Host>(options);
    }

    // The sample, where this machine has things: the balancer on a loopback
    // port, the hosts on theirs, the runtime socket in the test's folder,
    // the log on haproxy's standard error, and the hosts' maxconn for the
    // tests' capacity. The rest (checks, balancing, limits, timeouts, the
    // balancer's own limits) is the sample's own.
    std::string testConfig() const {
        std::string config = sampleConfig();
        config = replaceOnce(config, R"(\n\tbind :22\n)", "\n\tbind 127.0.0.1:" + std::to_string(port_) + "\n");
        config = replaceOnce(config, R"(\n\tlog /dev/log local0\n)", "\n\tlog stderr format raw local0\n");
        config = replaceOnce(config, R"(stats socket /run/haproxy/admin.sock)", "stats socket " + dir_ + "/admin.sock");
        config = replaceOnce(config, R"( maxconn 220\n)", " maxconn " + std::to_string(hostMaxconn) + "\n");
        std::string servers;
        for (int i = 0; i < hostCount; ++i)
            servers += "\tserver host" + std::to_string(i + 1) + " " + hostAddress(i) + ":" +
                       std::to_string(hostPort_) + "\n";
        config = replaceOnce(config, R"((\tserver host\d 192\.0\.2\.\d+:22\n)+)", servers);
        return config;
    }

    // A command to haproxy's runtime API, and its answer.
    std::string runtime(const std::string& command) const {
        const int s = connectUnix(dir_ + "/admin.sock");
        if (s < 0) return "";
        const std::string line = command + "\n";
        if (write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            close(s);
            return "";
        }
        std::string answer;
        char buffer[4096];
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = read(s, buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        close(s);
        return answer;
    }
    std::string stats() const { return runtime("show stat"); }

    // A host's state as the balancer sees it: "UP", "DOWN", "DRAIN", ...
    std::string state(int i) const {
        std::istringstream lines(stats());
        std::string line;
        const std::string prefix = "hosts,host" + std::to_string(i + 1) + ",";
        while (std::getline(lines, line)) {
            if (line.rfind(prefix, 0) != 0) continue;
            // The 18th field is the status.
            std::istringstream fields(line);
            std::string field;
            for (int f = 0; f < 18 && std::getline(fields, field, ','); ++f) {
            }
            return field.substr(0, field.find(' '));
        }
        return "";
    }

    // A player through the balancer from a source address of its own,
    // knowing the one host key and accepting no other.
    TmuxSession& connect() {
        const std::string source = "127.0.2." + std::to_string(++sources_);
        players_.push_back(startClient(
            {"ssh", "-b", source, "-p", std::to_string(port_), "-F", "/dev/null", "-o",
             "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts", "-o",
             "GlobalKnownHostsFile=/dev/null", "-o", "UpdateHostKeys=no", "-o", "LogLevel=ERROR", "-o",
             "BatchMode=yes", "-o", "IdentityFile=none", "-o", "IdentitiesOnly=yes", "polejump@127.0.0.1"}));
        return *players_.back();
    }

    // Connects a player and waits until it is at the title.
    void connectPlaying() {
        TmuxSession& player = connect();
        const Screen screen = player.waitForScreen(
            [](const Screen& s) { return outcomeOf(s, capacity) != Outcome::undecided; }, deadline);
        ASSERT_EQ(outcomeOf(screen, capacity), Outcome::playing) << ::testing::PrintToString(screen) << stats();
    }

    std::vector<size_t> gamesPerHost() const {
        std::vector<size_t> counts;
        for (const auto& host : hosts_) counts.push_back(host ? host->games().size() : 0);
        return counts;
    }
    bool settlesAt(const std::vector<size_t>& counts) const {
        return pollUntil(deadline, [&] { return gamesPerHost() == counts; });
    }

    std::string dir_;
    std::string hostKey_;
    int hostPort_ = 0;
    int port_ = 0;
    int sources_ = 0;
    std::vector<std::unique_ptr<Host>> hosts_;
    std::unique_ptr<Background> haproxy_;
    std::vector<std::unique_ptr<TmuxSession>> players_;
};

// A fleet's worth of players, all at once: they spread so that every host
// holds its capacity, each one meets the one host key it knows, and the
// next player, with every host full, gets a host's line that says so.
TEST_F(Fleet, PlayersSpreadOverEveryHostAndTheNextOfAFullFleetIsTold) {
    for (int i = 0; i < hostCount * capacity; ++i) connect();
    for (const auto& player : players_) {
        const Screen screen = player->waitForScreen(
            [](const Screen& s) { return outcomeOf(s, capacity) != Outcome::undecided; }, deadline);
        EXPECT_EQ(outcomeOf(screen, capacity), Outcome::playing) << ::testing::PrintToString(screen);
    }
    EXPECT_TRUE(settlesAt({capacity, capacity, capacity})) << ::testing::PrintToString(gamesPerHost());

    TmuxSession& next = connect();
    const Screen screen = next.waitForScreen([](const Screen& s) { return clientStatus(s) >= 0; }, deadline);
    EXPECT_TRUE(showsText(screen, fullLine(capacity))) << ::testing::PrintToString(screen);
    EXPECT_EQ(clientStatus(screen), 1);
    EXPECT_TRUE(settlesAt({capacity, capacity, capacity})) << ::testing::PrintToString(gamesPerHost());

    // The check that the key is the one known can fail: a host with a key
    // of its own, reached under the balancer's name, is refused.
    HostOptions options;
    options.address = "127.0.1.4";
    Host stranger(options);
    ASSERT_TRUE(stranger.ready()) << stranger.log();
    const Result r = runFor({"ssh", "-p", std::to_string(stranger.port()), "-F", "/dev/null", "-o",
                             "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts", "-o",
                             "GlobalKnownHostsFile=/dev/null", "-o",
                             "HostKeyAlias=[127.0.0.1]:" + std::to_string(port_), "-o", "BatchMode=yes", "-T",
                             "polejump@127.0.1.4"},
                            deadline);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Host key verification failed"), std::string::npos) << r.output;
}

// A host that stops (its sshd and its sessions frozen, then killed, as a
// machine that hangs and dies): the balancer takes it out within about a
// check's interval, yet leaves its sessions alone while it is only frozen
// (a failed check may be a busy host); once it dies its players' sessions
// end, the other players play on, and new players reach only the live
// hosts. Brought back, it gets players again.
TEST_F(Fleet, ALostHostEndsOnlyItsRunsAndABroughtBackHostGetsPlayersAgain) {
    for (int i = 0; i < 2 * hostCount; ++i) ASSERT_NO_FATAL_FAILURE(connectPlaying());
    ASSERT_TRUE(settlesAt({2, 2, 2})) << ::testing::PrintToString(gamesPerHost());

    const int lost = 1;
    std::vector<pid_t> frozen = hosts_[lost]->sessionProcesses();
    frozen.push_back(hosts_[lost]->sshd());
    const auto start = Clock::now();
    for (pid_t pid : frozen) kill(pid, SIGSTOP);
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    ASSERT_TRUE(pollUntil(deadline, [&] { return state(lost) == "DOWN"; })) << stats();
    const auto down = since();
    // Out of the balancer, but its sessions are still there: no player's
    // ssh ends in the next second and a half, which is ample for a client
    // to show a closed connection (a killed host's took 0.2 s).
    const auto anyEnded = [&] {
        for (size_t p = 0; p < players_.size(); ++p)
            if (clientStatus(players_[p]->capture()) >= 0) return true;
        return false;
    };
    EXPECT_FALSE(pollUntil(std::chrono::milliseconds(1500), anyEnded))
        << "a player's ssh ended while its host was only frozen";
    // Dead, its players' sessions end: its sockets close.
    for (pid_t pid : frozen) kill(pid, SIGKILL);
    std::vector<size_t> ended;
    ASSERT_TRUE(pollUntil(deadline, [&] {
        ended.clear();
        for (size_t p = 0; p < players_.size(); ++p)
            if (clientStatus(players_[p]->capture()) >= 0) ended.push_back(p);
        return ended.size() == 2;
    })) << ended.size() << " sessions ended";
    const auto sessionsEnded = since();
    std::cout << "the stopped host was out of the balancer " << down << " ms after it stopped; killed "
              << "then, its players' sessions had ended " << sessionsEnded << " ms after it stopped\n";
    hosts_[lost].reset();

    // The others play on: a key starts a run on each, their games are the
    // same ones.
    EXPECT_TRUE(settlesAt({2, 0, 2})) << ::testing::PrintToString(gamesPerHost());
    for (size_t p = 0; p < players_.size(); ++p) {
        if (std::find(ended.begin(), ended.end(), p) != ended.end()) continue;
        players_[p]->sendText("s");
        EXPECT_TRUE(e2e::isPlayScreen(players_[p]->waitForScreen(e2e::isPlayScreen, deadline)));
    }
    // New players reach only the live hosts, up to their capacity.
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(connectPlaying());
    EXPECT_TRUE(settlesAt({3, 0, 3})) << ::testing::PrintToString(gamesPerHost());

    // Back, on the same address with the same key: in after two good checks,
    // and the next player goes to it.
    const auto back = Clock::now();
    hosts_[lost] = startHost(lost);
    ASSERT_TRUE(hosts_[lost]->ready()) << hosts_[lost]->log();
    ASSERT_TRUE(pollUntil(deadline, [&] { return state(lost) == "UP"; })) << stats();
    std::cout << "the host brought back was in the balancer "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()
              << " ms after its sshd was started\n";
    ASSERT_NO_FATAL_FAILURE(connectPlaying());
    EXPECT_TRUE(settlesAt({3, 1, 3})) << ::testing::PrintToString(gamesPerHost());
}

// One address over its limits is refused while others get in: connections
// held open without logging in, and new connections a minute. The limits
// are the sample's own.
TEST_F(Fleet, OneAddressOverItsLimitIsRefusedWhileOthersGetIn) {
    const int atOnce = sampleNumber(R"(sc0_conn_cur gt (\d+))");
    const int aMinute = sampleNumber(R"(sc0_conn_rate gt (\d+))");
    ASSERT_GT(atOnce, 0);
    ASSERT_GT(aMinute, atOnce);

    // A stranger holds connections open, each at the banner.
    std::vector<int> held;
    for (int i = 0; i < atOnce; ++i) {
        const int s = connectFrom("127.0.3.1", port_);
        ASSERT_GE(s, 0);
        EXPECT_TRUE(showsBanner(s)) << "connection " << i + 1 << " of " << atOnce;
        held.push_back(s);
    }
    int over = connectFrom("127.0.3.1", port_);
    EXPECT_FALSE(over >= 0 && showsBanner(over)) << "one connection more than " << atOnce << " got in";
    if (over >= 0) close(over);
    ASSERT_NO_FATAL_FAILURE(connectPlaying());

    // Another opens and closes connections: the next past the minute's
    // limit is refused, though none is open.
    for (int i = 0; i < aMinute; ++i) {
        const int s = connectFrom("127.0.3.2", port_);
        ASSERT_GE(s, 0);
        EXPECT_TRUE(showsBanner(s)) << "connection " << i + 1 << " of " << aMinute;
        close(s);
    }
    over = connectFrom("127.0.3.2", port_);
    EXPECT_FALSE(over >= 0 && showsBanner(over)) << "one connection more than " << aMinute << " a minute got in";
    if (over >= 0) close(over);
    ASSERT_NO_FATAL_FAILURE(connectPlaying());
    for (int s : held) close(s);
}

// A host drained for an upgrade takes no new players, and its runs play on.
TEST_F(Fleet, ADrainedHostTakesNoNewPlayersAndItsRunsPlayOn) {
    for (int i = 0; i < hostCount; ++i) ASSERT_NO_FATAL_FAILURE(connectPlaying());
    ASSERT_TRUE(settlesAt({1, 1, 1})) << ::testing::PrintToString(gamesPerHost());
    runtime("set server hosts/host1 state drain");
    ASSERT_EQ(state(0), "DRAIN") << stats();
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(connectPlaying());
    EXPECT_TRUE(settlesAt({1, 3, 3})) << ::testing::PrintToString(gamesPerHost());
    for (const auto& player : players_) {
        player->sendText("s");
        EXPECT_TRUE(e2e::isPlayScreen(player->waitForScreen(e2e::isPlayScreen, deadline)));
    }
    runtime("set server hosts/host1 state ready");
    ASSERT_TRUE(pollUntil(deadline, [&] { return state(0) == "UP"; })) << stats();
    ASSERT_NO_FATAL_FAILURE(connectPlaying());
    EXPECT_TRUE(settlesAt({2, 3, 3})) << ::testing::PrintToString(gamesPerHost());
}

// Under a hard limit of open files far below what today's balancers are
// given (8,192, as in many containers), the sample starts as shipped, and
// takes as many connections at once as its fleet of three hosts needs (each
// host's maxconn, 220 in the sample), with room for the queue: haproxy sizes
// its own maxconn from the descriptors it may use (fd-hard-limit), two a
// connection.
TEST_F(Fleet, TheSampleStartsUnderALowLimitOfOpenFilesWithRoomForItsFleet) {
    const Result check = runFor({"prlimit", "--nofile=" + std::to_string(openFiles) + ":" + std::to_string(openFiles),
                                 "/usr/sbin/haproxy", "-c", "-f", dir_ + "/haproxy.cfg"},
                                deadline);
    EXPECT_EQ(check.status, 0) << check.output;
    const std::string info = runtime("show info");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(\nMaxconn: (\d+)\n)"))) << info;
    const int maxconn = std::stoi(m[1]);
    const int fleetNeeds = 3 * sampleNumber(R"(default-server .* maxconn (\d+)\n)");
    std::cout << "haproxy under a hard limit of " << openFiles << " open files: maxconn " << maxconn
              << "; the sample's fleet needs " << fleetNeeds << " at once\n";
    EXPECT_GE(maxconn, 2 * fleetNeeds);
    EXPECT_LE(2 * maxconn, openFiles);
    // And players get in.
    ASSERT_NO_FATAL_FAILURE(connectPlaying());
}

}  // namespace
