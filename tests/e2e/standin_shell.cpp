// A stand-in for a job-control shell, for the end-to-end tests: it runs one
// program as a foreground job and records the terminal modes around it.
//
//   standin_shell RESULTS PROGRAM [INPUT]
//
// It prints the prompt "standin$ " and waits for a line; any line starts
// PROGRAM in a process group of its own, made the terminal's foreground
// group, as a shell does (the kernel discards Ctrl-Z for an orphaned process
// group). With INPUT, the program's standard input is that file instead of
// the terminal. Unlike a real shell it never sets the terminal modes itself,
// so whatever the program leaves behind is what the test sees.
//
// RESULTS gets one line per event, appended as it happens:
//   before MODES      the modes before the program started
//   pid N             the program's process id
//   stopped MODES     the program stopped (Ctrl-Z); then the prompt is shown
//                     again and the line "fg" continues the program
//   continued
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

// One line from the terminal, without its line break; false at end of input.
bool readLine(std::string& line) {
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (hungUp) return false;
            continue;
        }
        if (n <= 0) return false;
        if (c == '\n' || c == '\r') return true;
        line += c;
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
    if (!readLine(line)) waitToBeKilled();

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

    bool forwardedHangUp = false;
    for (;;) {
        if (hungUp && !forwardedHangUp) {
            forwardedHangUp = true;
            kill(-job, SIGHUP);
            kill(-job, SIGCONT);
        }
        int status = 0;
        const pid_t done = waitpid(job, &status, WUNTRACED);
        if (done < 0) {
            if (errno != EINTR) return 1;
            continue;
        }
        if (WIFSTOPPED(status)) {
            record("stopped " + modes());
            tcsetpgrp(STDIN_FILENO, getpgrp());
            say("\r\n[polejump stopped]\r\nstandin$ ");
            while (readLine(line) && line != "fg") say("standin$ ");
            tcsetpgrp(STDIN_FILENO, job);
            kill(-job, SIGCONT);
            record("continued");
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
