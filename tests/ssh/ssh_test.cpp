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
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/tmux_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::Screen;
using e2e::TmuxSession;
using e2e::WindowCommand;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto deadline = 15s;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

template <typename Check>
bool pollUntil(std::chrono::milliseconds limit, Check check) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (check()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A program started in the background, its output in a file; killed with
// whatever it started in its process group when the object goes.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& log,
               const std::vector<std::string>& environment = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // True once the program has ended (and reaped).
    bool ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
            return true;
        }
        return false;
    }
    // Its exit status, once it has exited; -1 before, or after a signal.
    int exitStatus() const { return exitStatus_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        if (!pollUntil(5s, [&] { return ended(); })) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

struct Result {
    bool finished = false;  // ended before the deadline
    int status = -1;        // its exit status, when it exited
    std::string output;     // standard output and error together
};

// Runs a program to its end, or kills it at the deadline.
Result runFor(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    char name[] = "/tmp/polejump-ssh-run-XXXXXX";
    close(mkstemp(name));
    Result result;
    {
        Background program(argv, name);
        result.finished = pollUntil(limit, [&] { return program.ended(); });
        result.status = program.exitStatus();
    }
    result.output = readFile(name);
    std::remove(name);
    return result;
}

int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// Reads up to enough bytes that a connected socket sends within the limit.
std::string readSome(int s, std::chrono::milliseconds limit, size_t enough = 8) {
    std::string text;
    const auto end = Clock::now() + limit;
    while (text.size() < enough) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        // No more than asked for: a SOCKS reply must not take in the
        // greeting that follows it.
        char buffer[256];
        const ssize_t n = read(s, buffer, std::min(sizeof buffer, enough - text.size()));
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

int connectTcp(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int connectUnix(const std::string& path) {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') found.push_back(pid);
    }
    closedir(proc);
    return found;
}

std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<pid_t> all;
    std::vector<pid_t> next = childrenOf(root);
    while (!next.empty()) {
        const pid_t pid = next.back();
        next.pop_back();
        all.push_back(pid);
        for (pid_t child : childrenOf(pid)) next.push_back(child);
    }
    return all;
}

uid_t accountUid() {
    const passwd* entry = getpwnam("polejump");
    return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

uid_t ownerOf(pid_t pid) {
    struct stat info {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return static_cast<uid_t>(-1);
    return info.st_uid;
}

std::string programName(pid_t pid) {
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::string recipeFolder() { return std::string(POLEJUMP_SOURCE_DIR) + "/packaging/ssh"; }

// The weakened recipe: what a careless host might run. The account's
// shell is a plain shell, and forwarding, the client's variables and
// ~/.ssh/rc are allowed; sshd's own defaults do the rest.
const char* const weakDropIn = R"(Match User polejump
	PasswordAuthentication yes
	PermitEmptyPasswords yes
	AllowTcpForwarding yes
	AllowStreamLocalForwarding yes
	AllowAgentForwarding yes
	X11Forwarding yes
	PermitUserRC yes
	AcceptEnv *
)";

enum class Recipe { shipped, weakened };

// A private sshd with the recipe, or the weakened one. Its sessions, and
// it, end with the object.
class Host {
public:
    explicit Host(Recipe recipe) {
        char name[] = "/tmp/polejump-ssh-XXXXXX";
        dir_ = mkdtemp(name);
        chmod(dir_.c_str(), 0755);
        std::string folder = recipeFolder();
        if (recipe == Recipe::weakened) {
            folder = dir_ + "/weak";
            fs::create_directory(folder);
            chmod(folder.c_str(), 0755);
            fs::copy_file(recipeFolder() + "/add-account", folder + "/add-account");
            writeFile(folder + "/polejump.conf", weakDropIn);
            writeFile(folder + "/login-shell", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
        }
        // The mount point of the recipe's folder, made here when missing and
        // removed again; what the namespace puts on it stays in it.
        for (const char* path : {"/usr/share/polejump", "/usr/share/polejump/ssh"}) {
            if (mkdir(path, 0755) == 0) made_.insert(made_.begin(), path);
        }
        runFor({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"}, 20s);
        port_ = freePort();
        // Debian's settings, and a careless administrator's additions (the
        // client's LD_* variables, say): the drop-in has to hold anyway.
        writeFile(dir_ + "/sshd_config",
                  "Include /usr/share/polejump/ssh/polejump.conf\n"
                  "HostKey " + dir_ + "/host_key\n"
                  "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n"
                  "PidFile none\n"
                  "UsePAM yes\n"
                  "KbdInteractiveAuthentication no\n"
                  "X11Forwarding yes\n"
                  "PrintMotd no\n"
                  "AcceptEnv LANG LC_* LD_* POLEJUMP_*\n"
                  "Subsystem sftp /usr/lib/openssh/sftp-server\n");
        log_ = dir_ + "/sshd.log";
        sshd_ = std::make_unique<Background>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh",
                                     std::string(POLEJUMP_SOURCE_DIR) + "/tests/ssh/host.sh",
                                     POLEJUMP_PATH, folder, dir_ + "/sshd_config"},
            log_);
        ready_ = pollUntil(deadline, [&] { return readFile(log_).find("Server listening") != std::string::npos; });
    }

    ~Host() {
        // The sessions first (they outlive sshd's listener), then sshd.
        if (sshd_) {
            for (pid_t pid : descendantsOf(sshd_->pid())) kill(pid, SIGKILL);
            sshd_->stop();
        }
        for (const std::string& path : made_) rmdir(path.c_str());
        fs::remove_all(dir_);
    }

    bool ready() const { return ready_; }
    std::string log() const { return readFile(log_); }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    pid_t sshd() const { return sshd_->pid(); }

    // What a client needs to reach this host, with no file of its own and
    // no key: any password prompt would fail (BatchMode).
    std::vector<std::string> clientOptions(const std::string& program = "ssh") const {
        return {program == "ssh" ? "-p" : "-P", std::to_string(port_), "-F", "/dev/null",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-o", "IdentityFile=none",
                "-o", "IdentitiesOnly=yes"};
    }
    std::vector<std::string> ssh(const std::vector<std::string>& before,
                                 const std::vector<std::string>& after = {}) const {
        std::vector<std::string> argv = {"ssh"};
        argv.insert(argv.end(), before.begin(), before.end());
        const auto options = clientOptions();
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("polejump@127.0.0.1");
        argv.insert(argv.end(), after.begin(), after.end());
        return argv;
    }

    // The processes of the sessions: everything sshd started.
    std::vector<pid_t> sessionProcesses() const { return descendantsOf(sshd_->pid()); }
    // Those running as the account.
    std::vector<pid_t> accountProcesses() const {
        std::vector<pid_t> found;
        for (pid_t pid : sessionProcesses())
            if (ownerOf(pid) == accountUid()) found.push_back(pid);
        return found;
    }
    pid_t gamePid() const {
        for (pid_t pid : accountProcesses())
            if (programName(pid) == "polejump") return pid;
        return -1;
    }
    // The environment of every process of the account.
    std::string accountEnvironments() const {
        std::string all;
        for (pid_t pid : accountProcesses()) {
            std::string environ = readFile("/proc/" + std::to_string(pid) + "/environ");
            for (char& c : environ)
                if (c == '\0') c = '\n';
            all += environ;
        }
        return all;
    }

private:
    std::string dir_;
    std::string log_;
    std::vector<std::string> made_;
    int port_ = 0;
    std::unique_ptr<Background> sshd_;
    bool ready_ = false;
};

bool showsTitle(const Screen& s) {
    for (const std::string& line : s)
        if (line.find("Press any key to start.") != std::string::npos) return true;
    return false;
}

bool showsText(const Screen& s, const std::string& text) {
    for (const std::string& line : s)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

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

// Run as root, with sshd and the clients: said plainly when not.
void requireHost() {
    ASSERT_EQ(geteuid(), 0u) << "the SSH tests run as root: they create the account polejump and "
                                "start sshd in a mount namespace of its own";
    for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/sftp", "/usr/bin/scp",
                                "/usr/bin/ssh-agent", "/usr/bin/unshare", "/usr/bin/xauth"})
        ASSERT_EQ(access(program, X_OK), 0)
            << program << " is missing: apt-get install openssh-server openssh-client xauth util-linux";
    ASSERT_TRUE(e2e::tmuxAvailable()) << "tmux is missing";
}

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

pid_t parentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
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
struct Pace {
    double ticks = 0;
    double seconds = 0;
    std::optional<double> lastSpeed;
    Clock::time_point lastChange;

    void look(const Screen& screen, Clock::time_point when) {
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
    double perSecond() const { return seconds > 0 ? ticks / seconds : 0; }
};

// One client sends input as fast as its link takes it for 30 s, beside ten
// ordinary players: the flooded game keeps its pace and its memory and
// takes the flood in pieces, and it ends with its client; the others keep
// theirs. The full pace is 25 ticks a second (24.85 read from the screens
// on a quiet machine); the bounds here leave room for a slow, busy machine
// and still catch a game held up by its input. How fast it all is belongs
// to bench/ssh-flood.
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
    std::vector<Pace> paces(players + 1);
    long long firstHighWater = -1;
    Screen lastFlooderScreen;
    const auto start = Clock::now();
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
            << paces[players].seconds << " s of play; ordinary";
    for (int i = 0; i < players; ++i) figures << " " << paces[size_t(i)].perSecond();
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
    // Pace: a game held up by its input falls far below these.
    EXPECT_GT(paces[players].seconds, 5.0) << figures.str();
    EXPECT_GT(paces[players].perSecond(), 15.0) << figures.str();
    for (int i = 0; i < players; ++i) {
        EXPECT_GT(paces[size_t(i)].seconds, 10.0) << "player " << i << ": " << figures.str();
        EXPECT_GT(paces[size_t(i)].perSecond(), 20.0) << "player " << i << ": " << figures.str();
    }
    EXPECT_TRUE(sessionGone) << figures.str();
    EXPECT_TRUE(e2e::waitForProcessGone(client, deadline));
    // The ordinary players play on.
    for (pid_t pid : ordinaryGames) EXPECT_TRUE(e2e::processAlive(pid));
    ordinary.clear();
    EXPECT_TRUE(allGone(*host_, deadline));
}

// add-account again leaves the account as it was, and repairs what changed.
TEST(AddAccount, RunsAgainAndRepairs) {
    requireHost();
    Host host(Recipe::shipped);  // made the account
    ASSERT_TRUE(host.ready()) << host.log();
    ASSERT_EQ(runFor({"usermod", "--shell", "/bin/sh", "--home", "/tmp", "polejump"}, deadline).output, "");
    const Result again = runFor(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$0\" /usr/share/polejump/ssh && mount -t tmpfs x /usr/games && touch "
         "/usr/games/polejump && chmod 755 /usr/games/polejump && /usr/share/polejump/ssh/add-account",
         recipeFolder()},
        deadline);
    EXPECT_EQ(again.status, 0) << again.output;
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
    };
    const bool made = mkdir("/usr/share/polejump", 0755) == 0;
    const bool madeSsh = mkdir("/usr/share/polejump/ssh", 0755) == 0;
    for (const Case& c : cases) {
        const std::string script =
            "mount --bind \"$0\" /usr/share/polejump/ssh && mount -t tmpfs x /usr/games && "
            "touch /usr/games/polejump && chmod 755 /usr/games/polejump && " +
            std::string(c.hide) + " && exec /usr/share/polejump/ssh/add-account";
        const Result r = runFor(
            {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, recipeFolder()}, deadline);
        EXPECT_EQ(r.status, 1) << c.hide << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.hide << ": " << r.output;
    }
    if (madeSsh) rmdir("/usr/share/polejump/ssh");
    if (made) rmdir("/usr/share/polejump");
}

}  // namespace
