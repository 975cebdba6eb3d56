// Many players at once over SSH: one process that starts N real `ssh`
// clients, each in a pseudo-terminal of its own, and plays every one of them
// from what its client prints, as a player at a terminal would.
//
//     polejump_ssh_players [options] -- ssh [ssh's arguments] user@host
//
// Each player's terminal is 80x25. The harness is that terminal: it keeps a
// copy of its screen (text, carriage return, line feed, backspace, cursor
// addressing and moves, erase), answers a status request (ESC [ 5 n) and a
// cursor position request (ESC [ 6 n), and reads the status line below the
// playfield after every read. The speed on that line grows by a fixed step
// every tick, so the change since the last status line says how many ticks
// the screen moved on: one in the usual case, more when one read brought
// several ticks. A player jumps when the nearest pole ahead is some ticks
// away (a number drawn again for every pole, and now and then no jump at
// all), and presses a key some while after a game-over screen appears.
//
// Course: the clients are started a few at a time (so that sshd's limit of
// connections not yet logged in is not what is measured), each waits at the
// title, then every player starts within a second; after a warm-up the
// measured stretch runs; then every terminal is closed, which ends its
// client and so its session on the server.
//
// One epoll loop serves every terminal. At the edges of the measured
// stretch the harness reads /proc: CPU time (utime + stime) of every
// process, grouped by process tree into the server's side (the sshd given
// with --server-pid and everything under it) and the client side (this
// process and everything under it: the ssh clients), and at the end the
// memory (smaps_rollup) of every game and of its sshd processes. With
// --server-pid given more than once (several hosts behind a balancer) the
// server's side is all their trees; a --balancer-pid tree is counted apart.
// With --server-cpus, the busy time of those processors (/proc/stat, the
// kernel's interrupt and network work on them included) is read too.
//
// Arrivals (--arrive-over S): the clients are started one by one, evenly over
// S seconds, as strangers arrive, each at once and however many are still
// logging in, with its own source address where the command holds
// "{source}" (127.P.Q.R from --source-prefix, one for each player). Each
// player that reaches the title starts a run within a second and plays on;
// one told that the host is full ("this host is full") is turned away, as
// the host means to; a client that ends with neither is a failure: ssh's
// own words and nothing from the game. The measured stretch runs from
// --warmup seconds after the first start to --measure seconds after the
// last, so it covers the admitted players' pace while the others arrive;
// then it goes on until every player has been answered (--connect-timeout).
//
// The result is one JSON object on standard output; progress goes to
// standard error.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int rows = 25;
constexpr int columns = 80;
constexpr int statusRow = 20;  // the line below the 20 rows of playfield
constexpr int footRow = 18;    // the row above the ground
constexpr int figureMiddle = 3;
constexpr double speedStep = 0.025;  // km/h gained every tick
constexpr double scrollDivisor = 40.0;  // columns a tick = speed / 40

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Options {
    int players = 1;
    double warmup = 3.0;
    double measure = 20.0;
    int connecting = 8;            // clients logging in at once, at most
    double connectTimeout = 60.0;  // for all of them to reach the title
    std::vector<int> serverPids;  // the server's side: each listener and what runs under it
    int balancerPid = 0;          // a load balancer in front of them, counted apart
    std::vector<int> serverCpus;  // the processors the server's side is kept to
    double missRate = 0.03;  // poles the player does not jump
    double arriveOver = -1;  // arrivals: start the clients evenly over this many seconds
    std::string sourcePrefix = "127.10";  // arrivals' own source addresses, 127.P.Q.R
    unsigned seed = 1;
    std::vector<std::string> command;
};

struct Player {
    int index = 0;
    pid_t pid = -1;
    int fd = -1;
    bool started = false;  // its client has been started
    bool exited = false;
    bool atTitle = false;
    bool failed = false;
    bool turnedAway = false;  // told that the host is full
    double spawnTime = 0, titleTime = 0, awayTime = 0;
    std::string lastWords;  // what a client that ended early printed last

    // The terminal.
    char screen[rows][columns];
    int row = 0, column = 0;  // column == columns: the pending wrap
    int escState = 0;         // 0 text, 1 after ESC, 2 in a CSI sequence
    std::string params;
    bool statusTouched = false;
    std::string answer;  // replies to the game's requests, to write back

    // The player.
    double nextKeyAt = -1;      // a key due at this time (the title, game over)
    bool prompted = false;      // the screen out of a run has asked for a key
    double lastSpeed = -1;      // speed on the last status line seen; -1 out of a run
    double lastUpdate = 0;      // when it was seen
    double jumpAt = 13;         // ticks before the pole reaches the figure
    bool skipPole = false;
    int poleColumn = -1;        // the pole the current decision is about
    double quietUntil = 0;      // in the air after a jump
    long long runs = 0, jumps = 0, keys = 0;

    // Measured.
    std::vector<float> gaps;  // ms between screen updates of play
    long long ticks = 0, multi = 0, updates = 0;
    double playTime = 0;
    long long requests = 0;  // status requests answered
    long long requestsMeasured = 0;  // of them, within the measured stretch
};

Options options;
std::vector<Player> players;
std::mt19937 rng;
double measureFrom = 1e300, measureTo = 1e300;

double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

void clearScreen(Player& p) { std::memset(p.screen, ' ', sizeof p.screen); }

void lineFeed(Player& p) {
    if (p.row + 1 < rows) {
        ++p.row;
    } else {
        std::memmove(p.screen[0], p.screen[1], sizeof p.screen - columns);
        std::memset(p.screen[rows - 1], ' ', columns);
        p.statusTouched = true;
    }
}

void putCell(Player& p, char c) {
    if (p.column >= columns) {  // the pending wrap
        p.column = 0;
        lineFeed(p);
    }
    p.screen[p.row][p.column] = c;
    if (p.row == statusRow) p.statusTouched = true;
    ++p.column;
}

int param(const std::string& s, int which, int fallback) {
    int index = 0, value = -1;
    for (char c : s) {
        if (c == ';') {
            if (index == which) break;
            ++index;
            value = -1;
        } else if (c >= '0' && c <= '9' && index == which) {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        }
    }
    return index == which && value > 0 ? value : fallback;
}

void csi(Player& p, char final) {
    const bool privateMode = !p.params.empty() && p.params[0] == '?';
    if (privateMode) return;  // the alternate screen, the cursor's visibility
    const int n = param(p.params, 0, 1);
    if (p.column >= columns) p.column = columns - 1;
    switch (final) {
    case 'H':
    case 'f':
        p.row = std::min(rows, param(p.params, 0, 1)) - 1;
        p.column = std::min(columns, param(p.params, 1, 1)) - 1;
        break;
    case 'A': p.row = std::max(0, p.row - n); break;
    case 'B': p.row = std::min(rows - 1, p.row + n); break;
    case 'C': p.column = std::min(columns - 1, p.column + n); break;
    case 'D': p.column = std::max(0, p.column - n); break;
    case 'J': {
        const int mode = p.params.empty() ? 0 : std::atoi(p.params.c_str());
        if (mode == 2 || mode == 3) {
            clearScreen(p);
        } else if (mode == 0) {
            std::memset(&p.screen[p.row][p.column], ' ', columns - p.column);
            for (int r = p.row + 1; r < rows; ++r) std::memset(p.screen[r], ' ', columns);
        }
        p.statusTouched = true;
        break;
    }
    case 'K':
        std::memset(&p.screen[p.row][p.column], ' ', columns - p.column);
        if (p.row == statusRow) p.statusTouched = true;
        break;
    case 'n':
        if (p.params == "5") {
            p.answer += "\x1b[0n";
            ++p.requests;
        } else if (p.params == "6") {
            p.answer += "\x1b[" + std::to_string(p.row + 1) + ";" + std::to_string(p.column + 1) + "R";
        }
        break;
    default: break;
    }
}

void feed(Player& p, const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (p.escState == 1) {
            if (c == '[') {
                p.escState = 2;
                p.params.clear();
            } else {
                p.escState = 0;  // a two-character sequence: nothing the screen needs
            }
            continue;
        }
        if (p.escState == 2) {
            if (c >= 0x40 && c <= 0x7e) {
                p.escState = 0;
                csi(p, c);
            } else {
                p.params += c;
            }
            continue;
        }
        switch (c) {
        case '\x1b': p.escState = 1; break;
        case '\r': p.column = 0; break;
        case '\n':
            if (p.column >= columns) p.column = columns - 1;
            lineFeed(p);
            break;
        case '\b':
            if (p.column >= columns) p.column = columns - 1;
            if (p.column > 0) --p.column;
            break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) putCell(p, c);
            break;
        }
    }
}

bool rowStartsWith(const Player& p, int row, const char* text) {
    return std::strncmp(p.screen[row], text, std::strlen(text)) == 0;
}

bool screenHas(const Player& p, const char* text) {
    for (int r = 0; r < rows; ++r)
        if (std::string(p.screen[r], columns).find(text) != std::string::npos) return true;
    return false;
}

// The speed on the status line, or -1 when there is none (title, game over).
double statusSpeed(const Player& p) {
    static const char prefix[] = "Speed: ";
    if (!rowStartsWith(p, statusRow, prefix)) return -1;
    char text[columns + 1];
    std::memcpy(text, p.screen[statusRow], columns);
    text[columns] = '\0';
    char* end = nullptr;
    const double value = std::strtod(text + sizeof prefix - 1, &end);
    if (end == text + sizeof prefix - 1 || std::strncmp(end, " km/h", 5) != 0) return -1;
    return value;
}

void sendKey(Player& p, char key) {
    if (p.fd < 0) return;
    if (write(p.fd, &key, 1) == 1) ++p.keys;
}

// The nearest pole ahead of the figure on the row above the ground.
int nearestPole(const Player& p) {
    for (int column = figureMiddle + 1; column < 60; ++column)
        if (p.screen[footRow][column] == '$') return column;
    return -1;
}

void decide(Player& p, double t, double speed) {
    const int pole = nearestPole(p);
    if (pole < 0) return;
    if (pole > p.poleColumn) {  // a new pole: how this player meets it
        p.jumpAt = uniform(10.0, 16.0);
        p.skipPole = uniform(0.0, 1.0) < options.missRate;
    }
    p.poleColumn = pole;
    if (p.skipPole || t < p.quietUntil) return;
    const double ticksAway = (pole - figureMiddle) / (speed / scrollDivisor);
    if (ticksAway <= p.jumpAt) {
        sendKey(p, ' ');
        ++p.jumps;
        p.quietUntil = t + 26 * 0.040;  // a jump lasts 25 ticks
        p.skipPole = true;              // this pole is dealt with
    }
}

void afterRead(Player& p, double t) {
    double speed = p.lastSpeed;
    if (p.statusTouched) {
        p.statusTouched = false;
        speed = statusSpeed(p);
    }
    if (speed < 0) {
        // Out of a run: the title or the game-over screen, which may come
        // in more than one read. A key once it asks for one.
        p.lastSpeed = -1;
        if (p.nextKeyAt < 0 && !p.prompted) {
            if (screenHas(p, "Press any key to try again.")) {
                p.prompted = true;
                p.nextKeyAt = t + uniform(0.6, 1.2);
            } else if (!p.atTitle && screenHas(p, "Press any key to start.")) {
                p.prompted = true;
                p.atTitle = true;
                p.titleTime = t;
            }
        }
        return;
    }
    if (p.lastSpeed < 0 || speed < p.lastSpeed) {  // a run starts
        ++p.runs;
        p.prompted = false;
        p.poleColumn = -1;
        p.quietUntil = 0;
    } else if (speed > p.lastSpeed) {
        const long long ticks = std::llround((speed - p.lastSpeed) / speedStep);
        if (p.lastUpdate >= measureFrom && t <= measureTo) {
            const double gap = t - p.lastUpdate;
            p.gaps.push_back(float(gap * 1000.0));
            p.ticks += ticks;
            p.playTime += gap;
            ++p.updates;
            if (ticks > 1) ++p.multi;
        }
    } else {
        decide(p, t, speed);  // a frame, and the same status line
        return;
    }
    p.lastSpeed = speed;
    p.lastUpdate = t;
    decide(p, t, speed);
}

// The source address of an arriving player: 127.P.Q.R, R from 1 to 250.
std::string sourceOf(int index) {
    return options.sourcePrefix + "." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

void startClient(Player& p, int epfd) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        std::fprintf(stderr, "forkpty for player %d: %s\n", p.index, std::strerror(errno));
        p.failed = true;
        p.started = true;
        p.exited = true;
        p.lastWords = std::string("forkpty: ") + std::strerror(errno);
        return;
    }
    if (pid == 0) {
        setenv("TERM", "xterm", 1);
        std::vector<std::string> command = options.command;
        for (auto& s : command)
            if (s == "{source}") s = sourceOf(p.index);
        std::vector<char*> argv;
        for (auto& s : command) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    p.pid = pid;
    p.fd = master;
    p.started = true;
    p.spawnTime = now();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(p.index);
    epoll_ctl(epfd, EPOLL_CTL_ADD, master, &ev);
}

void closeTerminal(Player& p) {
    if (p.fd >= 0) {
        close(p.fd);
        p.fd = -1;
    }
}

void serve(Player& p, int epfd, double t) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(p.fd, buffer, sizeof buffer);
        if (n > 0) {
            const long long requestsBefore = p.requests;
            feed(p, buffer, size_t(n));
            if (t >= measureFrom && t <= measureTo) p.requestsMeasured += p.requests - requestsBefore;
            if (!p.answer.empty()) {
                if (write(p.fd, p.answer.data(), p.answer.size()) < 0) {
                }
                p.answer.clear();
            }
            continue;
        }
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0 && errno == EINTR) continue;
        // The client has ended (EIO once the other side is closed).
        epoll_ctl(epfd, EPOLL_CTL_DEL, p.fd, nullptr);
        if (!p.atTitle && screenHas(p, "this host is full")) {
            p.turnedAway = true;
            p.awayTime = t;
        } else if (!p.atTitle || measureTo > t) {
            p.failed = true;
            std::string text;
            for (int r = 0; r < rows; ++r) {
                std::string line(p.screen[r], columns);
                line.erase(line.find_last_not_of(' ') + 1);
                if (!line.empty()) text += line + "\n";
            }
            p.lastWords = text.substr(text.size() > 300 ? text.size() - 300 : 0);
        }
        closeTerminal(p);
        return;
    }
    afterRead(p, t);
}

// ---- /proc ----

struct ProcInfo {
    int ppid = 0;
    long long ticks = 0;  // utime + stime
    long long waitNs = 0;  // time ready to run but waiting for a processor
    long long slices = 0;  // times it was given a processor
    std::string comm;
};

std::map<int, ProcInfo> readProcesses() {
    std::map<int, ProcInfo> all;
    DIR* dir = opendir("/proc");
    if (!dir) return all;
    while (dirent* entry = readdir(dir)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        const int fd = open(path, O_RDONLY);
        if (fd < 0) continue;
        char text[1024];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        char* commStart = std::strchr(text, '(');
        char* commEnd = std::strrchr(text, ')');
        if (!commStart || !commEnd) continue;
        ProcInfo info;
        info.comm.assign(commStart + 1, commEnd);
        // After the comm: state ppid pgrp session tty tpgid flags minflt
        // cminflt majflt cmajflt utime stime ...
        std::istringstream rest(commEnd + 2);
        std::string state;
        long long skip, utime = 0, stime = 0;
        rest >> state >> info.ppid;
        for (int i = 0; i < 9; ++i) rest >> skip;
        rest >> utime >> stime;
        info.ticks = utime + stime;
        std::snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
        const int sfd = open(path, O_RDONLY);
        if (sfd >= 0) {
            char sched[128];
            const ssize_t m = read(sfd, sched, sizeof sched - 1);
            close(sfd);
            long long ran = 0;
            if (m > 0) {
                sched[m] = '\0';
                std::sscanf(sched, "%lld %lld %lld", &ran, &info.waitNs, &info.slices);
            }
        }
        all[pid] = info;
    }
    closedir(dir);
    return all;
}

std::set<int> treeOf(const std::map<int, ProcInfo>& all, int root) {
    std::set<int> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, info] : all)
            if (!tree.count(pid) && tree.count(info.ppid)) {
                tree.insert(pid);
                grew = true;
            }
    }
    return tree;
}

struct CpuShare {
    long long server = 0, serverGames = 0, serverSshd = 0;
    long long client = 0, clientSsh = 0, harness = 0;
    long long balancer = 0;
    // Waits for a processor (ns) and the number of times each kind ran.
    long long waitGames = 0, slicesGames = 0, waitSshd = 0, slicesSshd = 0;
    long long waitSsh = 0, slicesSsh = 0, waitHarness = 0, slicesHarness = 0;
};

// Every process of the server's side: the trees of all the listeners.
std::set<int> serverSide(const std::map<int, ProcInfo>& all) {
    std::set<int> side;
    for (int root : options.serverPids)
        if (all.count(root)) side.merge(treeOf(all, root));
    return side;
}

CpuShare cpuBetween(const std::map<int, ProcInfo>& before, const std::map<int, ProcInfo>& after) {
    CpuShare share;
    const std::set<int> server = serverSide(after);
    const std::set<int> balancer = options.balancerPid > 0 ? treeOf(after, options.balancerPid) : std::set<int>{};
    const std::set<int> client = treeOf(after, getpid());
    for (const auto& [pid, info] : after) {
        const auto old = before.find(pid);
        const long long used = info.ticks - (old != before.end() && old->second.comm == info.comm ? old->second.ticks : 0);
        if (old == before.end()) continue;  // started within the stretch: not one of ours
        const long long waited = info.waitNs - old->second.waitNs;
        const long long slices = info.slices - old->second.slices;
        if (balancer.count(pid)) {
            share.balancer += used;
        } else if (server.count(pid)) {
            share.server += used;
            const bool game = info.comm == "polejump";
            (game ? share.serverGames : share.serverSshd) += used;
            (game ? share.waitGames : share.waitSshd) += waited;
            (game ? share.slicesGames : share.slicesSshd) += slices;
        } else if (client.count(pid)) {
            share.client += used;
            const bool self = pid == getpid();
            (self ? share.harness : share.clientSsh) += used;
            (self ? share.waitHarness : share.waitSsh) += waited;
            (self ? share.slicesHarness : share.slicesSsh) += slices;
        }
    }
    return share;
}

long long machineBusyTicks(long long& total) {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long long user, nice, system, idle, iowait, irq, softirq, steal;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    total = user + nice + system + idle + iowait + irq + softirq + steal;
    return user + nice + system + irq + softirq + steal;
}

// Busy and total time of the given processors (/proc/stat's cpuN lines).
long long cpusBusyTicks(const std::vector<int>& cpus, long long& total) {
    std::ifstream stat("/proc/stat");
    std::string line;
    long long busy = 0;
    total = 0;
    while (std::getline(stat, line)) {
        int cpu = -1;
        long long user, nice, system, idle, iowait, irq, softirq, steal;
        if (std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system,
                        &idle, &iowait, &irq, &softirq, &steal) != 9)
            continue;
        if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
        total += user + nice + system + idle + iowait + irq + softirq + steal;
        busy += user + nice + system + irq + softirq + steal;
    }
    return busy;
}

struct Memory {
    long long rss = 0, pss = 0;  // KiB
};

Memory memoryOf(int pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long long value;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> key >> value;
        if (key == "Rss:") m.rss = value;
        if (key == "Pss:") m.pss = value;
    }
    return m;
}

// Write calls each game has made so far (/proc/PID/io, syscw): a game
// writes once a tick in play, so over the measured stretch this is the
// server's own count of its ticks, to set beside what the screens showed.
std::map<int, long long> gameWrites(const std::map<int, ProcInfo>& all) {
    std::map<int, long long> writes;
    for (int pid : serverSide(all)) {
        if (all.at(pid).comm != "polejump") continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        long long value = 0;
        while (in >> key >> value)
            if (key == "syscw:") writes[pid] = value;
    }
    return writes;
}

double percentile(std::vector<float> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * double(values.size()));
    const size_t index = size_t(std::clamp(rank - 1, 0.0, double(values.size() - 1)));
    return values[index];
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20) out += ' ';
        else out += c;
    }
    return out + "\"";
}

void usage() {
    std::fprintf(stderr,
                 "usage: polejump_ssh_players [--players N] [--warmup S] [--measure S] [--connecting K]\n"
                 "       [--connect-timeout S] [--server-pid PID]... [--balancer-pid PID] [--server-cpus 1,2]\n"
                 "       [--miss-rate R] [--seed N] -- ssh ARGS...\n");
    std::exit(2);
}

volatile sig_atomic_t interrupted = 0;

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--") {
            for (++i; i < argc; ++i) options.command.push_back(argv[i]);
        } else if (a == "--players") options.players = std::atoi(next());
        else if (a == "--warmup") options.warmup = std::atof(next());
        else if (a == "--measure") options.measure = std::atof(next());
        else if (a == "--connecting") options.connecting = std::max(1, std::atoi(next()));
        else if (a == "--connect-timeout") options.connectTimeout = std::atof(next());
        else if (a == "--server-pid") options.serverPids.push_back(std::atoi(next()));
        else if (a == "--balancer-pid") options.balancerPid = std::atoi(next());
        else if (a == "--server-cpus") {
            std::istringstream list(next());
            for (std::string cpu; std::getline(list, cpu, ',');) options.serverCpus.push_back(std::atoi(cpu.c_str()));
        }
        else if (a == "--miss-rate") options.missRate = std::atof(next());
        else if (a == "--seed") options.seed = unsigned(std::atoi(next()));
        else if (a == "--arrive-over") options.arriveOver = std::atof(next());
        else if (a == "--source-prefix") options.sourcePrefix = next();
        else usage();
    }
    if (options.command.empty() || options.players < 1) usage();
    rng.seed(options.seed);

    // A terminal a player, and room to spare: raise the open-file limit as
    // far as this process may.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(options.players) + 64)
        std::fprintf(stderr, "open-file limit %llu is too low for %d players\n",
                     static_cast<unsigned long long>(files.rlim_cur), options.players);

    struct sigaction onSignal{};
    onSignal.sa_handler = [](int) { interrupted = 1; };
    sigaction(SIGINT, &onSignal, nullptr);
    sigaction(SIGTERM, &onSignal, nullptr);
    sigaction(SIGHUP, &onSignal, nullptr);
    signal(SIGPIPE, SIG_IGN);

    players.resize(size_t(options.players));
    for (int i = 0; i < options.players; ++i) {
        players[size_t(i)].index = i;
        clearScreen(players[size_t(i)]);
    }
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    const double begin = now();
    double allAtTitle = -1, playFrom = -1;
    std::map<int, ProcInfo> cpuBefore;
    long long machineBefore = 0, machineTotalBefore = 0;
    CpuShare share;
    double machineCores = 0;
    long long serverCpusBefore = 0, serverCpusTotalBefore = 0;
    double serverCpusBusy = 0;  // of those processors, the share busy, times their number
    std::vector<Memory> gameMemory, sshdMemory;
    std::vector<int> sshdPerGame;
    std::map<int, int> gamesUnder;  // games in play under each listener at the end
    std::map<int, long long> writesBefore;
    std::vector<double> writeRates;
    double measuredSeconds = 0;
    int nextToStart = 0;
    std::string outcome = "ok";
    bool measured = false;  // the measured stretch is over and its figures taken

    std::vector<epoll_event> events(size_t(options.players) + 1);
    while (!interrupted) {
        double t = now();
        const bool arriving = options.arriveOver >= 0;
        if (arriving) {
            // Arrivals: each at its time, whoever else is logging in.
            const double spacing = options.players > 1 ? options.arriveOver / (options.players - 1) : 0;
            while (nextToStart < options.players && t >= begin + spacing * nextToStart)
                startClient(players[size_t(nextToStart++)], epfd);
            if (measureFrom > 1e299) {
                measureFrom = begin + options.warmup;
                measureTo = begin + options.arriveOver + options.measure;
            }
            // A player at the title starts a run within a second.
            for (auto& p : players)
                if (p.atTitle && !p.failed && p.runs == 0 && p.nextKeyAt < 0 && p.keys == 0)
                    p.nextKeyAt = t + uniform(0.0, 1.0);
        } else {
        // Start clients, a few logging in at a time.
        int loggingIn = 0;
        for (const auto& p : players)
            if (p.started && !p.exited && !p.atTitle && !p.failed) ++loggingIn;
        while (nextToStart < options.players && loggingIn < options.connecting) {
            startClient(players[size_t(nextToStart++)], epfd);
            ++loggingIn;
        }
        }
        if (!arriving && allAtTitle < 0) {
            int ready = 0, failed = 0;
            for (const auto& p : players) {
                ready += p.atTitle;
                failed += p.failed;
            }
            if (ready + failed == options.players && nextToStart == options.players) {
                allAtTitle = t;
                std::fprintf(stderr, "%d players at the title after %.1f s (%d failed)\n", ready, t - begin, failed);
                for (auto& p : players)
                    if (p.atTitle && !p.failed) p.nextKeyAt = t + uniform(0.0, 1.0);
                playFrom = t + 1.0;
                measureFrom = playFrom + options.warmup;
                measureTo = measureFrom + options.measure;
            } else if (t - begin > options.connectTimeout) {
                outcome = "not every player reached the title in time";
                std::fprintf(stderr, "%s: %d of %d\n", outcome.c_str(), ready, options.players);
                break;
            }
        }
        if (measureFrom < 1e299 && cpuBefore.empty() && t >= measureFrom) {
            cpuBefore = readProcesses();
            writesBefore = gameWrites(cpuBefore);
            machineBefore = machineBusyTicks(machineTotalBefore);
            serverCpusBefore = cpusBusyTicks(options.serverCpus, serverCpusTotalBefore);
        }
        if (measured) {
            // Arrivals: on until every player has been answered one way or
            // the other (or the time for logging in is over).
            bool allDecided = nextToStart == options.players;
            for (const auto& p : players)
                allDecided = allDecided && (p.atTitle || p.turnedAway || p.failed);
            if (!arriving || allDecided || t - begin > options.connectTimeout) break;
        } else if (t >= measureTo) {
            measured = true;
            const auto cpuAfter = readProcesses();
            long long machineTotal = 0;
            const long long machineBusy = machineBusyTicks(machineTotal);
            long long serverCpusTotal = 0;
            const long long serverCpusBusyTicks = cpusBusyTicks(options.serverCpus, serverCpusTotal);
            if (serverCpusTotal > serverCpusTotalBefore)
                serverCpusBusy = double(serverCpusBusyTicks - serverCpusBefore) /
                                 double(serverCpusTotal - serverCpusTotalBefore) * double(options.serverCpus.size());
            measuredSeconds = t - measureFrom;
            share = cpuBetween(cpuBefore, cpuAfter);
            for (const auto& [pid, writes] : gameWrites(cpuAfter))
                if (writesBefore.count(pid)) writeRates.push_back(double(writes - writesBefore[pid]) / measuredSeconds);
            const long long nCpu = sysconf(_SC_NPROCESSORS_ONLN);
            machineCores = double(machineBusy - machineBefore) / double(machineTotal - machineTotalBefore) * double(nCpu);
            {
                const std::set<int> server = serverSide(cpuAfter);
                for (int pid : server) {
                    const auto& info = cpuAfter.at(pid);
                    if (info.comm != "polejump") continue;
                    gameMemory.push_back(memoryOf(pid));
                    Memory sshd;
                    int count = 0;
                    const auto& roots = options.serverPids;
                    int up = info.ppid;
                    for (; std::find(roots.begin(), roots.end(), up) == roots.end() && cpuAfter.count(up);
                         up = cpuAfter.at(up).ppid) {
                        const Memory m = memoryOf(up);
                        sshd.rss += m.rss;
                        sshd.pss += m.pss;
                        ++count;
                    }
                    sshdMemory.push_back(sshd);
                    if (cpuAfter.count(up)) ++gamesUnder[up];
                    sshdPerGame.push_back(count);
                }
            }
            continue;
        }
        // Keys that are due.
        double wake = t + 0.5;
        for (auto& p : players) {
            if (p.nextKeyAt >= 0 && p.fd >= 0) {
                if (p.nextKeyAt <= t) {
                    p.nextKeyAt = -1;
                    sendKey(p, 'j');
                } else {
                    wake = std::min(wake, p.nextKeyAt);
                }
            }
        }
        if (measureFrom < 1e299 && cpuBefore.empty()) wake = std::min(wake, measureFrom);
        if (!measured) wake = std::min(wake, measureTo);
        if (arriving && nextToStart < options.players) {
            const double spacing = options.players > 1 ? options.arriveOver / (options.players - 1) : 0;
            wake = std::min(wake, begin + spacing * nextToStart);
        }
        const int timeout = std::max(0, int(std::ceil((wake - t) * 1000.0)));
        const int n = epoll_wait(epfd, events.data(), int(events.size()), timeout);
        t = now();
        for (int i = 0; i < n; ++i) {
            Player& p = players[events[size_t(i)].data.u32];
            if (p.fd >= 0) serve(p, epfd, t);
        }
        // Clients that have ended.
        for (int status = 0;;) {
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            for (auto& p : players)
                if (p.pid == pid) {
                    p.exited = true;
                    // What it printed last is still in its terminal.
                    if (p.fd >= 0) serve(p, epfd, t);
                    if (!p.atTitle && !p.failed && !p.turnedAway) {
                        p.failed = true;
                        p.lastWords = "client ended before the title";
                    }
                }
        }
    }
    if (interrupted) outcome = "interrupted";

    // Closing each terminal ends its client, and with it the session.
    for (auto& p : players) closeTerminal(p);
    const double deadline = now() + 10.0;
    for (bool waiting = true; waiting;) {
        waiting = false;
        for (auto& p : players) {
            if (p.pid <= 0 || p.exited) continue;
            if (waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
                p.exited = true;
            } else {
                waiting = true;
                if (now() > deadline) kill(p.pid, SIGKILL);
            }
        }
        if (waiting) usleep(20000);
    }

    // The result.
    std::vector<double> rates;
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    out << "{\"players\":" << options.players << ",\"outcome\":" << jsonString(outcome)
        << ",\"measured_s\":" << measuredSeconds << ",\"clk_tck\":" << sysconf(_SC_CLK_TCK)
        << ",\"cpu_ticks\":{\"server\":" << share.server << ",\"server_games\":" << share.serverGames
        << ",\"server_sshd\":" << share.serverSshd << ",\"client\":" << share.client
        << ",\"client_ssh\":" << share.clientSsh << ",\"harness\":" << share.harness << ",\"balancer\":" << share.balancer << "}"
        << ",\"wait_us_per_run\":{\"games\":" << (share.slicesGames ? share.waitGames / 1e3 / double(share.slicesGames) : 0.0)
        << ",\"sshd\":" << (share.slicesSshd ? share.waitSshd / 1e3 / double(share.slicesSshd) : 0.0)
        << ",\"ssh\":" << (share.slicesSsh ? share.waitSsh / 1e3 / double(share.slicesSsh) : 0.0)
        << ",\"harness\":" << (share.slicesHarness ? share.waitHarness / 1e3 / double(share.slicesHarness) : 0.0) << "}"
        << ",\"machine_cores\":" << machineCores << ",\"server_cpus_busy\":" << serverCpusBusy
        << ",\"per_player\":[";
    for (size_t i = 0; i < players.size(); ++i) {
        const Player& p = players[i];
        if (i) out << ",";
        out << "{\"ok\":" << (p.failed ? "false" : "true")
            << ",\"outcome\":\"" << (p.failed ? "failed" : p.turnedAway ? "full" : p.atTitle ? "title" : "none") << "\""
            << ",\"spawn_s\":" << (p.started ? p.spawnTime - begin : -1.0)
            << ",\"away_s\":" << (p.turnedAway ? p.awayTime - p.spawnTime : -1.0)
            << ",\"connect_s\":" << (p.atTitle ? p.titleTime - p.spawnTime : -1.0)
            << ",\"ticks\":" << p.ticks << ",\"play_s\":" << p.playTime
            << ",\"rate\":" << (p.playTime > 0 ? double(p.ticks) / p.playTime : 0.0)
            << ",\"updates\":" << p.updates << ",\"multi\":" << p.multi
            << ",\"p50_ms\":" << percentile(p.gaps, 50) << ",\"p99_ms\":" << percentile(p.gaps, 99)
            << ",\"max_ms\":" << percentile(p.gaps, 100) << ",\"runs\":" << p.runs
            << ",\"jumps\":" << p.jumps << ",\"status_requests\":" << p.requests
            << ",\"status_requests_measured\":" << p.requestsMeasured;
        if (p.failed) out << ",\"last_words\":" << jsonString(p.lastWords);
        out << "}";
    }
    out << "],\"game_writes_per_s\":[";
    for (size_t i = 0; i < writeRates.size(); ++i) out << (i ? "," : "") << writeRates[i];
    out << "],\"games_per_server\":[";
    for (size_t i = 0; i < options.serverPids.size(); ++i)
        out << (i ? "," : "") << (gamesUnder.count(options.serverPids[i]) ? gamesUnder[options.serverPids[i]] : 0);
    out << "],\"memory_kib\":[";
    for (size_t i = 0; i < gameMemory.size(); ++i) {
        if (i) out << ",";
        out << "{\"game_rss\":" << gameMemory[i].rss << ",\"game_pss\":" << gameMemory[i].pss
            << ",\"sshd_rss\":" << sshdMemory[i].rss << ",\"sshd_pss\":" << sshdMemory[i].pss
            << ",\"sshd_processes\":" << sshdPerGame[i] << "}";
    }
    out << "]}\n";
    std::fputs(out.str().c_str(), stdout);
    return outcome == "ok" ? 0 : 1;
}
