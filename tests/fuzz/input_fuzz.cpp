// The way in: whatever bytes a terminal, or someone at the other end of an
// ssh connection, may send, cut into reads of any length at any times.
//
// Half the inputs call the input sorting (vt_input) directly, as the
// consoles do: bytes taken at most inputRoom() at a time, keys asked for and
// read at times of the input's choosing, the hold asked about, answers
// collected, now and then a fresh start. The other half play the game's main
// loop over a console of this file's own, whose keys come through the same
// input sorting from a script of reads at given times: the title, ticks of
// play, the game-over screen, and the wait after an absence.
//
// Both are checked against a model of this file's own, written from what
// the input's header promises, not from its code: every byte that is not
// part of a complete status answer (ESC [ 0 n) comes out as exactly one key
// code, in the order it came; every complete answer is counted once;
// bytes held because they may start an answer become keys once a look for
// keys finds them held for inputHoldMillis; no more is ever taken than
// there is room for. In the main loop a tick reads at most one key, and a
// jump starts exactly when that key is not 0 and the figure stood on the
// ground. libFuzzer finds crashes and hangs, the sanitizers any access
// outside the fixed storage.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "app/mainloop.h"
#include "console/console.h"
#include "console/testing.h"
#include "console/vt/vt_input.h"
#include "game/game.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "input fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

const std::string answer = vtStatusAnswer;

// What the input's header promises, kept the simplest way: the bytes that
// may still become an answer, each with the time it was taken.
struct InputModel {
    std::deque<int> keys;
    std::vector<std::pair<unsigned char, long long>> held;
    int answers = 0;
    long long bytesTaken = 0;
    long long keysOut = 0;
    long long answersOut = 0;

    void take(unsigned char byte, long long now) {
        ++bytesTaken;
        held.emplace_back(byte, now);
        std::string text;
        for (const auto& h : held) text += char(h.first);
        if (text == answer) {
            ++answers;
            held.clear();
            return;
        }
        // The longest end of what is held that starts an answer stays held;
        // everything before it is keys.
        size_t keep = text.size() < answer.size() ? text.size() : answer.size() - 1;
        while (keep > 0 && text.compare(text.size() - keep, keep, answer, 0, keep) != 0) --keep;
        const size_t released = text.size() - keep;
        for (size_t i = 0; i < released; ++i) keys.push_back(held[i].first);
        held.erase(held.begin(), held.begin() + long(released));
    }
    int holdLeft(long long now) const {
        if (held.empty()) return -1;
        const long long left = held.front().second + inputHoldMillis - now;
        return left > 0 ? int(left) : 0;
    }
    // A look for keys: held bytes whose time is up become keys.
    bool keyReady(long long now) {
        if (!held.empty() && holdLeft(now) == 0) {
            for (const auto& h : held) keys.push_back(h.first);
            held.clear();
        }
        return !keys.empty();
    }
    int nextKey() {
        const int code = keys.front();
        keys.pop_front();
        ++keysOut;
        return code;
    }
    int takeAnswers() {
        const int found = answers;
        answers = 0;
        answersOut += found;
        return found;
    }
};

InputModel model;
long long now = 0;

// The input sorting and the model, side by side.
int room() {
    const int left = inputRoom();
    const long long stored = static_cast<long long>(model.keys.size() + model.held.size());
    if (left < 0 || left > inputCapacity - stored)
        fail("room for " + std::to_string(left) + " bytes with " + std::to_string(stored) + " of " +
             std::to_string(inputCapacity) + " stored");
    // With no key waiting there is room for a read: the input cannot jam.
    if (model.keys.empty() && left < inputCapacity - int(answer.size()))
        fail("room for only " + std::to_string(left) + " bytes with no key waiting");
    return left;
}

void take(const unsigned char* bytes, int length) {
    if (length > room()) fail("the harness took more than the room");
    inputTake(bytes, length, now);
    for (int i = 0; i < length; ++i) model.take(bytes[i], now);
}

bool keyReady() {
    const bool ready = inputKeyReady(now);
    if (ready != model.keyReady(now))
        fail("at " + std::to_string(now) + " ms a key is " + (ready ? "" : "not ") + "ready, the model has " +
             std::to_string(model.keys.size()) + " keys and " + std::to_string(model.held.size()) +
             " bytes held");
    return ready;
}

int nextKey() {
    const int code = inputNextKey();
    const int expected = model.nextKey();
    if (code != expected)
        fail("key " + std::to_string(model.keysOut) + " is " + std::to_string(code) + ", the model has " +
             std::to_string(expected));
    return code;
}

int holdLeft() {
    const int left = inputHoldLeft(now);
    if (left != model.holdLeft(now))
        fail("at " + std::to_string(now) + " ms the hold has " + std::to_string(left) + " ms left, the model " +
             std::to_string(model.holdLeft(now)));
    return left;
}

int takeAnswers() {
    const int found = inputTakeAnswers();
    const int expected = model.takeAnswers();
    if (found != expected)
        fail(std::to_string(found) + " answers found, the model has " + std::to_string(expected));
    return found;
}

void start() {
    inputOpen();
    model = InputModel{};
}

// The end of an input: nothing more comes, every held byte turns into a
// key, and every byte taken is accounted for as a key or in an answer.
void drainAndAccount() {
    now += inputHoldMillis;
    if (holdLeft() > 0) fail("bytes still held after the hold");
    while (keyReady()) nextKey();
    takeAnswers();
    if (!model.held.empty()) fail("the model holds bytes after the hold");
    if (model.keysOut + answer.size() * size_t(model.answersOut) != size_t(model.bytesTaken))
        fail("the model lost bytes");
}

// ---------------------------------------------------------------- direct calls

void fuzzCalls(FuzzedDataProvider& data) {
    start();
    now = data.ConsumeIntegral<std::uint32_t>();
    while (data.remaining_bytes() > 0) {
        switch (data.ConsumeIntegralInRange(0, 9)) {
        case 0:
        case 1:
        case 2: {
            // A read: what has come, as much as there is room for.
            const int length = data.ConsumeIntegralInRange(0, room());
            const std::vector<unsigned char> bytes = data.ConsumeBytes<unsigned char>(size_t(length));
            take(bytes.data(), int(bytes.size()));
            break;
        }
        case 3: {
            // A flood: the same bytes again and again, up to the room.
            const std::vector<unsigned char> unit = data.ConsumeBytes<unsigned char>(
                data.ConsumeIntegralInRange<size_t>(1, 8));
            if (unit.empty()) break;
            std::vector<unsigned char> bytes;
            const int length = data.ConsumeIntegralInRange(0, room());
            while (int(bytes.size()) < length) bytes.push_back(unit[bytes.size() % unit.size()]);
            take(bytes.data(), length);
            break;
        }
        case 4:
        case 5:
            now += data.ConsumeIntegralInRange(0, 3 * inputHoldMillis);
            break;
        case 6: {
            // The keys that are there, or some of them.
            const int most = data.ConsumeIntegralInRange(0, inputCapacity);
            for (int i = 0; i < most && keyReady(); ++i) nextKey();
            break;
        }
        case 7:
            holdLeft();
            break;
        case 8:
            takeAnswers();
            break;
        case 9:
            if (data.ConsumeIntegralInRange(0, 15) == 0) start();
            else keyReady();
            break;
        }
    }
    drainAndAccount();
}

// ---------------------------------------------------------------- the main loop

// Thrown when the game would wait for a key and nothing more will come.
struct ScriptEnded {};

struct Read {
    long long at;
    std::vector<unsigned char> bytes;
};

struct Course {
    std::deque<Read> reads;
    int workPerReading = 0;
    std::mt19937 random;
    int awayOneIn = 0;  // how often the game has been away at the top of a tick, 0 never
    long long loops = 0;
    // The keys read since the last clock reading, with whether the figure
    // stood on the ground as each came.
    std::vector<std::pair<int, bool>> sinceReading;
    int ticksChecked = 0;
};

Course* course = nullptr;

void guard() {
    if (++course->loops > 1000000) fail("the main loop hangs");
}

// What has come by now, as much as there is room for.
void takeWhatHasCome() {
    Course& c = *course;
    while (!c.reads.empty() && c.reads.front().at <= now) {
        guard();
        const int length = room();
        if (length == 0) break;
        std::vector<unsigned char>& bytes = c.reads.front().bytes;
        const int n = int(bytes.size()) < length ? int(bytes.size()) : length;
        take(bytes.data(), n);
        bytes.erase(bytes.begin(), bytes.begin() + n);
        if (bytes.empty()) c.reads.pop_front();
    }
    takeAnswers();
}

void fuzzMainLoop(FuzzedDataProvider& data) {
    start();
    now = 0;
    Course c;
    c.workPerReading = data.ConsumeIntegralInRange(0, 50);
    c.random.seed(data.ConsumeIntegral<std::uint32_t>());
    c.awayOneIn = data.ConsumeIntegralInRange(0, 40);
    long long at = 0;
    while (data.remaining_bytes() > 0) {
        at += data.ConsumeIntegralInRange(0, 4 * tickMillis);
        const size_t length = data.ConsumeIntegralInRange<size_t>(0, 2 * inputCapacity);
        c.reads.push_back(Read{at, data.ConsumeBytes<unsigned char>(length)});
    }
    course = &c;

    resetRandom();
    restartGame();
    for (int& height : poleHeight) height = 0;
    onGround = true;
    jumpRequested = false;
    shoutTimer = 0;
    shoutChoice = 0;

    try {
        showTitleScreen();
        startPlay();
        for (int tick = 0; tick < 2000 && (!c.reads.empty() || !model.keys.empty() || !model.held.empty());
             ++tick)
            runTick();
    } catch (const ScriptEnded&) {
    }
    course = nullptr;
    drainAndAccount();
}

}  // namespace

// The console the game runs on here.

void openConsole() {}

bool keyWaiting() {
    guard();
    takeWhatHasCome();
    return keyReady();
}

int readKey() {
    for (;;) {
        guard();
        takeWhatHasCome();
        if (keyReady()) {
            const int code = nextKey();
            course->sinceReading.emplace_back(code, onGround);
            return code;
        }
        // Waits for what comes next: a read, or held bytes turning into keys.
        const int left = holdLeft();
        if (course->reads.empty() && left < 0) throw ScriptEnded{};
        long long until = left >= 0 ? now + left : course->reads.front().at;
        if (!course->reads.empty() && course->reads.front().at < until) until = course->reads.front().at;
        if (until > now) now = until;
    }
}

void waitForRoom(int, int) {}

bool consoleResumed() {
    return course->awayOneIn > 0 && int(course->random() % unsigned(course->awayOneIn)) == 0;
}

const char* controlsHint() { return terminalControlsHint; }

void clearConsole() {}

// Called once a tick, by the frame's drawing after the world's update: the
// keys read since the tick noted the clock are the keyboard poll's.
void cursorToTopLeft() {
    Course& c = *course;
    if (c.sinceReading.size() > 1)
        fail("one tick read " + std::to_string(c.sinceReading.size()) + " keys");
    const bool jumped = shoutTimer == shoutDuration;
    const bool jumpDue = c.sinceReading.size() == 1 && c.sinceReading[0].first != 0 && c.sinceReading[0].second;
    if (jumped != jumpDue)
        fail(std::string("a tick ") + (jumped ? "started" : "did not start") + " a jump after " +
             (c.sinceReading.empty() ? std::string("no key")
                                     : "key " + std::to_string(c.sinceReading[0].first) +
                                           (c.sinceReading[0].second ? " on the ground" : " in the air")));
    ++c.ticksChecked;
}

void sleepMillis(int ms) {
    if (ms > 0) now += ms;
}

long long clockMillis() {
    course->sinceReading.clear();
    const long long reading = now;
    now += course->workPerReading;
    return reading;
}

void writeText(const char*, int) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    if (data.ConsumeBool()) fuzzCalls(data);
    else fuzzMainLoop(data);
    return 0;
}
