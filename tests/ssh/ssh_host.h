// What the SSH recipe's tests share (tests/ssh and tests/fleet): a private
// sshd with the recipe, on a loopback address, in a mount namespace of its
// own (tests/ssh/host.sh), and the helpers that start programs, wait for
// them and look at their processes.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/tmux_session.h"

namespace sshtest {

using namespace std::chrono_literals;
using e2e::Screen;
using e2e::showsText;
using e2e::showsTitle;
using e2e::TmuxSession;
using e2e::WindowCommand;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto deadline = 15s;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

template <typename Check>
inline bool pollUntil(std::chrono::milliseconds limit, Check check) {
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
inline Result runFor(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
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

inline int freePort() {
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
inline std::string readSome(int s, std::chrono::milliseconds limit, size_t enough = 8) {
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

inline int connectTcp(int port) {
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

// A connection from a source address of its own (any of 127.0.0.0/8) to a
// loopback address; -1 when refused.
inline int connectFrom(const std::string& source, int port, const std::string& to = "127.0.0.1") {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &address.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline int connectUnix(const std::string& path) {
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

inline std::vector<pid_t> childrenOf(pid_t parent) {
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

inline std::vector<pid_t> descendantsOf(pid_t root) {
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

inline uid_t accountUid() {
    const passwd* entry = getpwnam("polejump");
    return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

inline uid_t ownerOf(pid_t pid) {
    struct stat info {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return static_cast<uid_t>(-1);
    return info.st_uid;
}

inline std::string programName(pid_t pid) {
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

inline std::string recipeFolder() { return std::string(POLEJUMP_SOURCE_DIR) + "/packaging/ssh"; }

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

// The folders a host's namespace mounts its own things on, made when the
// machine lacks them and removed again when the tests end: the recipe's
// folder, the capacity's and the slots'.
inline void makeMountPoints() {
    struct Made {
        std::vector<std::string> paths;
        ~Made() {
            for (const std::string& path : paths) rmdir(path.c_str());
        }
    };
    static Made made;
    static bool done = false;
    if (done) return;
    done = true;
    for (const char* path : {"/usr/share/polejump", "/usr/share/polejump/ssh", "/etc/polejump",
                             "/var/lib/polejump", "/var/lib/polejump/slots"}) {
        if (mkdir(path, 0755) == 0) made.paths.insert(made.paths.begin(), path);
    }
}

struct HostOptions {
    Recipe recipe = Recipe::shipped;
    int capacity = 16;                     // players at once: /etc/polejump/capacity (room for
                                           // the flood test's eleven)
    std::string address = "127.0.0.1";     // where sshd listens
    int port = 0;                          // and on which port; 0: a free one
    std::string hostKey;                   // a private key file; empty: one of its own
    std::string perSource;                 // /etc/polejump/per-source; empty: add-account's own
};

inline HostOptions withRecipe(Recipe recipe) {
    HostOptions options;
    options.recipe = recipe;
    return options;
}

// A private sshd with the recipe, or the weakened one. Its sessions, and
// it, end with the object.
class Host {
public:
    explicit Host(Recipe recipe) : Host(withRecipe(recipe)) {}
    explicit Host(const HostOptions& options) : address_(options.address) {
        char name[] = "/tmp/polejump-ssh-XXXXXX";
        dir_ = mkdtemp(name);
        chmod(dir_.c_str(), 0755);
        std::string folder = recipeFolder();
        if (options.recipe == Recipe::weakened) {
            folder = dir_ + "/weak";
            fs::create_directory(folder);
            chmod(folder.c_str(), 0755);
            fs::copy_file(recipeFolder() + "/add-account", folder + "/add-account");
            if (fs::exists(recipeFolder() + "/sshd-limits"))
                fs::copy_file(recipeFolder() + "/sshd-limits", folder + "/sshd-limits");
            writeFile(folder + "/polejump.conf", weakDropIn);
            writeFile(folder + "/login-shell", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
        }
        makeMountPoints();
        std::string hostKey = options.hostKey;
        if (hostKey.empty()) {
            hostKey = dir_ + "/host_key";
            runFor({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey}, 20s);
        }
        port_ = options.port != 0 ? options.port : freePort();
        // Debian's settings, and a careless administrator's additions (the
        // client's LD_* variables, say): the drop-in has to hold anyway. The
        // drop-ins first, as Debian's sshd_config has them: the limits that
        // add-account wrote (in the namespace's own sshd_config.d), and the
        // recipe's drop-in as shipped.
        writeFile(dir_ + "/sshd_config",
                  "Include /etc/ssh/sshd_config.d/*.conf\n"
                  "Include /usr/share/polejump/ssh/polejump.conf\n"
                  "HostKey " + hostKey + "\n"
                  "ListenAddress " + address_ + ":" + std::to_string(port_) + "\n"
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
                                     POLEJUMP_PATH, folder, dir_ + "/sshd_config",
                                     std::to_string(options.capacity), options.perSource},
            log_);
        ready_ = pollUntil(deadline, [&] { return readFile(log_).find("Server listening") != std::string::npos; });
    }

    ~Host() {
        // The sessions first (they outlive sshd's listener), then sshd.
        if (sshd_) {
            for (pid_t pid : descendantsOf(sshd_->pid())) kill(pid, SIGKILL);
            sshd_->stop();
        }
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
        argv.push_back("polejump@" + address_);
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
        const std::vector<pid_t> all = games();
        return all.empty() ? -1 : all.front();
    }
    // The games being played.
    std::vector<pid_t> games() const {
        std::vector<pid_t> found;
        for (pid_t pid : accountProcesses())
            if (programName(pid) == "polejump") found.push_back(pid);
        return found;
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
    std::string address_;
    std::string dir_;
    std::string log_;
    int port_ = 0;
    std::unique_ptr<Background> sshd_;
    bool ready_ = false;
};

// The parent of a process; -1 if it is gone.
inline pid_t parentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The line a full host gives a player, for the host's capacity.
inline std::string fullLine(int capacity) {
    return "polejump: this host is full: " +
           (capacity == 1 ? std::string("1 player is") : std::to_string(capacity) + " players are") +
           " playing. Please try again later.";
}

// A player's terminal: tmux running an ssh client, which, when the client
// ends, shows its exit status as "[ssh ended: N]" and stays on screen.
inline std::unique_ptr<TmuxSession> startClient(const std::vector<std::string>& ssh) {
    WindowCommand window;
    window.argv = {"sh", "-c", "\"$@\"; echo \"[ssh ended: $?]\"; exec sleep 600", "sh"};
    window.argv.insert(window.argv.end(), ssh.begin(), ssh.end());
    return std::make_unique<TmuxSession>(window);
}

// The client's exit status once it has ended; -1 while it runs.
inline int clientStatus(const Screen& s) {
    for (const std::string& line : s) {
        const size_t at = line.find("[ssh ended: ");
        if (at != std::string::npos) return std::atoi(line.c_str() + at + 12);
    }
    return -1;
}

// The ssh client in a startClient terminal; -1 once it has ended.
inline pid_t clientPid(const TmuxSession& player) {
    return e2e::childNamed(static_cast<pid_t>(std::stol(player.display("#{pane_pid}"))), "ssh");
}

enum class Outcome { playing, full, ended, undecided };

inline Outcome outcomeOf(const Screen& s, int capacity) {
    if (showsTitle(s) || e2e::isPlayScreen(s)) return Outcome::playing;
    if (clientStatus(s) < 0) return Outcome::undecided;
    return showsText(s, fullLine(capacity)) ? Outcome::full : Outcome::ended;
}

// Waits until the player is at the title or has been told the host is full.
inline Outcome waitForOutcome(const TmuxSession& player, int capacity) {
    return outcomeOf(player.waitForScreen(
                         [&](const Screen& s) { return outcomeOf(s, capacity) != Outcome::undecided; }, deadline),
                     capacity);
}

// Run as root, with sshd and the clients: said plainly when not.
inline void requireHost() {
    ASSERT_EQ(geteuid(), 0u) << "the SSH tests run as root: they create the account polejump and "
                                "start sshd in a mount namespace of its own";
    for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/sftp", "/usr/bin/scp",
                                "/usr/bin/ssh-agent", "/usr/bin/unshare", "/usr/bin/xauth"})
        ASSERT_EQ(access(program, X_OK), 0)
            << program << " is missing: apt-get install openssh-server openssh-client xauth util-linux";
    ASSERT_TRUE(e2e::tmuxAvailable()) << "tmux is missing";
}

}  // namespace sshtest
