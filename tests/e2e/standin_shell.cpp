// A stand-in for a job-control shell, for the end-to-end tests: it runs one
// program as a job and records the terminal modes around it.
//
// Why a stand-in, when bash and zsh are tested too (real_shell_test.cpp): a
// real shell cannot be scripted to tell what the tests here must know. It
// records the modes the game left at the very moment it stopped, before the
// shell puts its own back, and the modes once it ended, before any prompt
// sets new ones; it reports how the game ended (the signal, the status)
// whatever the way out; and it starts the game from odd terminal modes, or
// with standard input from a file, and sees a SIGSTOP from outside as a
// shell would.
//
//   standin_shell RESULTS PROGRAM [INPUT]
//
// It prints the prompt "standin$ " and waits for a line; any line starts
// PROGRAM in a process group of its own, made the terminal's foreground
// group, as a shell does (the kernel discards Ctrl-Z for an orphaned process
// group). With INPUT, the program's standard input is that file instead of
// the terminal.
//
// As bash does, when the job stops the shell takes the terminal back and
// puts its own modes back (those it had before the job started). It never
// sets the modes when the job ends, so whatever the program leaves behind is
// what the test sees. While the job is stopped or runs in the background,
// the prompt takes these lines:
//   fg     the job gets the terminal and SIGCONT, and runs in the foreground
//   bg     the job gets SIGCONT and runs in the background; the shell keeps
//          the terminal and its prompt
//   kill   SIGTERM to the job, then SIGCONT (`kill %1`): a stopped job acts
//          on the SIGTERM only once continued, and the game may have stopped
//          itself in the background since the shell last looked
//
// RESULTS gets one line per event, appended as it happens:
//   before MODES      the modes before the program started
//   pid N             the program's process id
//   stopped MODES     the program stopped (the modes it left, before the
//                     shell puts its own back); then the prompt is shown
//   continued         after "fg"
//   background        after "bg"
//   killed            after "kill"
//   exit N | signal N how it ended
//   after MODES       the modes once the program has ended (written
//                     together with the line above)
// MODES is like `stty -g`: the flags, speeds and control characters in hex,
// or "error" when the terminal could not be read (it was closed).
//
// A hang-up is passed on to the job, as a shell does. Afterwards the shell
// waits until it is killed, so the terminal stays open for inspection.

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

const char* resultsPath = nullptr;
volatile sig_atomic_t hungUp = 0;

void onHangUp(int) { hungUp = 1; }
// Only to interrupt a read at the prompt when the job changes.
void onChild(int) {}

void record(const std::string& line) {
    const int fd = open(resultsPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
}

std::string modes() {
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0) return "error";
    char text[64];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", unsigned(t.c_iflag), unsigned(t.c_oflag),
                  unsigned(t.c_cflag), unsigned(t.c_lflag), unsigned(cfgetispeed(&t)),
                  unsigned(cfgetospeed(&t)));
    std::string result = text;
    for (int i = 0; i < NCCS; ++i) {
        std::snprintf(text, sizeof text, ":%x", unsigned(t.c_cc[i]));
        result += text;
    }
    return result;
}

void say(const std::string& text) {
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
}

enum class Read { line, ended, interrupted };

// One line from the terminal, without its line break. A line cut short by a
// signal is kept and continued by the next call. With waitMask, the wait
// for each byte is a pselect with that signal mask, so that a signal held
// off until then interrupts it and is never lost.
Read readLine(std::string& line, const sigset_t* waitMask = nullptr) {
    static std::string partial;
    for (;;) {
        if (waitMask != nullptr) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(STDIN_FILENO, &readable);
            if (pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, nullptr, waitMask) < 0) {
                if (errno != EINTR) return Read::ended;
                return hungUp ? Read::ended : Read::interrupted;
            }
        }
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) return hungUp ? Read::ended : Read::interrupted;
        if (n <= 0) return Read::ended;
        if (c == '\n' || c == '\r') {
            line = partial;
            partial.clear();
            return Read::line;
        }
        partial += c;
    }
}

void setDisposition(int sig, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

[[noreturn]] void waitToBeKilled() {
    while (!hungUp) pause();
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULTS PROGRAM [INPUT]\n", argv[0]);
        return 2;
    }
    resultsPath = argv[1];
    const char* program = argv[2];
    const char* input = argc > 3 ? argv[3] : nullptr;

    // An interactive shell keeps the terminal's signals for its jobs.
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) setDisposition(sig, SIG_IGN);
    setDisposition(SIGHUP, onHangUp);

    say("standin$ ");
    std::string line;
    while (readLine(line) == Read::interrupted) {
    }
    if (hungUp) waitToBeKilled();

    termios shellModes{};
    const bool haveModes = tcgetattr(STDIN_FILENO, &shellModes) == 0;
    record("before " + modes());
    const pid_t job = fork();
    if (job < 0) return 1;
    if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP})
            setDisposition(sig, SIG_DFL);
        if (input != nullptr) {
            const int fd = open(input, O_RDONLY);
            if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(126);
            close(fd);
        }
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    record("pid " + std::to_string(job));
    // SIGCHLD is held off but while the prompt waits for a key, so that a
    // job that changes just before that wait still interrupts it.
    setDisposition(SIGCHLD, onChild);
    sigset_t childOnly;
    sigset_t promptMask;
    sigemptyset(&childOnly);
    sigaddset(&childOnly, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childOnly, &promptMask);

    bool foreground = true;
    bool forwardedHangUp = false;
    for (;;) {
        if (hungUp && !forwardedHangUp) {
            forwardedHangUp = true;
            kill(-job, SIGHUP);
            kill(-job, SIGCONT);
        }
        int status = 0;
        const pid_t done = waitpid(job, &status, foreground ? WUNTRACED : WUNTRACED | WNOHANG);
        if (done < 0) {
            if (errno != EINTR) return 1;
            continue;
        }
        if (done == 0) {
            // The job is stopped or in the background: the prompt's turn.
            const Read got = readLine(line, &promptMask);
            if (got == Read::ended) {
                // The terminal has gone: wait for the job to end.
                if (!hungUp) return 1;
                foreground = true;
                continue;
            }
            if (got != Read::line) continue;
            if (line == "fg") {
                tcsetpgrp(STDIN_FILENO, job);
                kill(-job, SIGCONT);
                foreground = true;
                record("continued");
                continue;
            }
            // The next prompt is written before the job is signalled: what
            // the job writes once it runs again (a game giving the screen
            // back) then comes after it on the terminal, whichever of the
            // two processes the machine happens to run first.
            say("standin$ ");
            if (line == "bg") {
                kill(-job, SIGCONT);
                record("background");
            } else if (line == "kill") {
                kill(-job, SIGTERM);
                kill(-job, SIGCONT);
                record("killed");
            }
            continue;
        }
        if (WIFSTOPPED(status)) {
            record("stopped " + modes());
            tcsetpgrp(STDIN_FILENO, getpgrp());
            if (haveModes) tcsetattr(STDIN_FILENO, TCSADRAIN, &shellModes);
            foreground = false;
            say("\r\n[polejump stopped]\r\nstandin$ ");
            continue;
        }
        // One write for both lines, the ending first: whoever sees "after"
        // sees how the program ended too.
        const std::string ending = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                       : "exit " + std::to_string(WEXITSTATUS(status));
        record(ending + "\nafter " + modes());
        tcsetpgrp(STDIN_FILENO, getpgrp());
        waitToBeKilled();
    }
}
