// What the files of the POSIX console share: the descriptors, the state
// that more than one of them reads or writes, and the functions they call
// in one another, under the file that defines each (and says there what it
// is). The map of the files is at the head of console_posix.cpp. Only
// console/posix/ includes this header.
#pragma once

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>

inline constexpr int inputFd = STDIN_FILENO;
inline constexpr int outputFd = STDOUT_FILENO;
// Every signal whose default ends the process, but SIGKILL (which cannot be
// caught) and SIGPIPE (ignored: a closed output shows up as a failed write).
inline constexpr int fatalSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGABRT,
                                       SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,
                                       SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};
inline constexpr int fatalSignalCount = int(sizeof fatalSignals / sizeof fatalSignals[0]);

// ---------------------------------------------------------------- console_posix.cpp

extern bool inputIsTerminal;
extern bool outputIsTerminal;
extern volatile sig_atomic_t repaintPending;
extern volatile sig_atomic_t sizeChanged;
extern volatile sig_atomic_t resumed;
extern bool keyEverRead;

bool waitForWakeOrKey(bool wantKey, long long limitMicros = -1);

// ---------------------------------------------------------------- game_mode.cpp

extern termios savedModes;
extern termios gameModes;
extern volatile sig_atomic_t inGameMode;
extern volatile sig_atomic_t outputWritten;
extern volatile sig_atomic_t outputMadeNonBlocking;

bool writeAll(const char* text, size_t length, int limitMillis = -1);
bool sameModes(const termios& a, const termios& b);
void deriveGameModes();
void enterGameMode();
void leaveGameMode();
void leaveGameModeForGood();
void leaveGameModeAtExit();
[[noreturn]] void inputGone(int error);
[[noreturn]] void outputGone(int error);
void catchFatalSignals();

// ---------------------------------------------------------------- job_control.cpp

extern volatile sig_atomic_t continuedPending;

sigset_t handledSignals();
void setHandler(int sig, void (*handler)(int));
bool inForeground();
void comeBackIfContinued();
void catchJobSignals();

// ---------------------------------------------------------------- waits.cpp

extern int wakePipe[2];

// What a wait found ready.
struct Ready {
    bool input = false;
    bool wake = false;
    bool output = false;
};

long long clockNow();
double clockPrecise();
int waitFor(bool wantInput, bool wantWake, bool wantOutput, long long limitMicros, Ready& ready);
bool waitsCanWatch(int fd);
void wakeUp();
void drainWakePipe();
void openWakePipe();
