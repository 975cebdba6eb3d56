#include "console/vt/vt_input.h"

namespace {

constexpr int answerLength = int(sizeof vtStatusAnswer) - 1;

// Key codes in the order they came: a ring.
unsigned char keys[inputCapacity];
int keyStart = 0;
int keyCount = 0;

// How many bytes at the end of what has come match the start of an answer,
// and when the first of them was read.
int matched = 0;
long long heldSince = 0;

int answers = 0;

void pushKey(unsigned char code) {
    keys[(keyStart + keyCount) % inputCapacity] = code;
    ++keyCount;
}

// The held bytes are keys after all.
void releaseHeld() {
    for (int i = 0; i < matched; ++i) pushKey(static_cast<unsigned char>(vtStatusAnswer[i]));
    matched = 0;
}

}  // namespace

void inputOpen() {
    keyStart = 0;
    keyCount = 0;
    matched = 0;
    answers = 0;
}

// The held bytes may all become keys: they need room too.
int inputRoom() { return inputCapacity - keyCount - matched; }

void inputTake(const unsigned char* bytes, int length, long long nowMillis) {
    for (int i = 0; i < length; ++i) {
        const unsigned char code = bytes[i];
        if (code == static_cast<unsigned char>(vtStatusAnswer[matched])) {
            if (matched == 0) heldSince = nowMillis;
            if (++matched == answerLength) {
                matched = 0;
                ++answers;
            }
            continue;
        }
        releaseHeld();
        if (code == static_cast<unsigned char>(vtStatusAnswer[0])) {
            matched = 1;
            heldSince = nowMillis;
        } else {
            pushKey(code);
        }
    }
}

bool inputKeyReady(long long nowMillis) {
    // Whether or not keys wait before them: a look that finds them held
    // this long makes them keys, so that what comes later cannot make them
    // an answer.
    if (matched > 0 && inputHoldLeft(nowMillis) == 0) releaseHeld();
    return keyCount > 0;
}

int inputNextKey() {
    if (keyCount == 0) return 0;
    const int code = keys[keyStart];
    keyStart = (keyStart + 1) % inputCapacity;
    --keyCount;
    return code;
}

int inputHoldLeft(long long nowMillis) {
    if (matched == 0) return -1;
    const long long left = heldSince + inputHoldMillis - nowMillis;
    return left > 0 ? int(left) : 0;
}

int inputTakeAnswers() {
    const int found = answers;
    answers = 0;
    return found;
}
