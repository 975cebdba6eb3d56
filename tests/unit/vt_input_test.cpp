// Sorting what a terminal sends into key codes and answers to the status
// request.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/vt/vt_input.h"

namespace {

// Pieces of input, each taken at its own time in milliseconds.
struct Piece {
    std::string bytes;
    long long at;
};

struct Sorted {
    std::vector<int> keys;
    int answers = 0;
};

// Takes the pieces in order and reads every key ready after each, as the
// console does; then reads what is ready at the end time.
Sorted sort(const std::vector<Piece>& pieces, long long endAt) {
    inputOpen();
    Sorted out;
    for (const Piece& p : pieces) {
        inputTake(reinterpret_cast<const unsigned char*>(p.bytes.data()), int(p.bytes.size()), p.at);
        while (inputKeyReady(p.at)) out.keys.push_back(inputNextKey());
        out.answers += inputTakeAnswers();
    }
    while (inputKeyReady(endAt)) out.keys.push_back(inputNextKey());
    out.answers += inputTakeAnswers();
    return out;
}

std::vector<int> codes(const std::string& bytes) {
    std::vector<int> out;
    for (unsigned char c : bytes) out.push_back(c);
    return out;
}

TEST(TerminalInput, AnswersLeaveTheKeysAndKeysKeepTheirOrder) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        long long endAt;
        std::string keys;
        int answers;
    };
    const Case cases[] = {
        {"an answer alone", {{"\x1b[0n", 0}}, 0, "", 1},
        {"keys around answers", {{"a\x1b[0nb\x1b[0n\x1b[0nc", 0}}, 0, "abc", 3},
        {"an answer cut after each byte", {{"\x1b", 0}, {"[", 1}, {"0", 2}, {"n", 3}}, 1000, "", 1},
        {"an answer cut, a key after it", {{"x\x1b[", 0}, {"0nq", 20}}, 1000, "xq", 1},
        {"an arrow is three codes", {{"\x1b[A", 0}}, 0, "\x1b[A", 0},
        {"an arrow cut where an answer could be", {{"\x1b[", 0}, {"A", 10}}, 10, "\x1b[A", 0},
        {"a sequence with the answer's start", {{"\x1b[0~", 0}}, 0, "\x1b[0~", 0},
        {"the answer's letter without it", {{"\x1b[1n0n", 0}}, 0, "\x1b[1n0n", 0},
        {"two escapes, then an answer", {{"\x1b\x1b[0n", 0}}, 0, "\x1b", 1},
        {"an escape that is the start of an arrow", {{"\x1b\x1b[B", 0}}, 0, "\x1b\x1b[B", 0},
        {"every other byte value", {{std::string("\0\x01\x7f\xff ~", 6), 0}}, 0, std::string("\0\x01\x7f\xff ~", 6), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sorted got = sort(c.pieces, c.endAt);
        EXPECT_EQ(got.keys, codes(c.keys));
        EXPECT_EQ(got.answers, c.answers);
    }
}

TEST(TerminalInput, AnAnswersStartIsHeldBrieflyThenIsKeys) {
    for (const std::string start : {"\x1b", "\x1b[", "\x1b[0"}) {
        SCOPED_TRACE(start.size());
        inputOpen();
        inputTake(reinterpret_cast<const unsigned char*>(start.data()), int(start.size()), 100);
        // Held: nothing yet, and the console knows how long to wait.
        EXPECT_FALSE(inputKeyReady(100));
        EXPECT_EQ(inputHoldLeft(100), inputHoldMillis);
        EXPECT_FALSE(inputKeyReady(100 + inputHoldMillis - 1));
        EXPECT_EQ(inputHoldLeft(100 + inputHoldMillis - 1), 1);
        // Nothing more came: the Escape key (or Alt and a key) after all.
        std::vector<int> keys;
        while (inputKeyReady(100 + inputHoldMillis)) keys.push_back(inputNextKey());
        EXPECT_EQ(keys, codes(start));
        EXPECT_EQ(inputHoldLeft(100 + inputHoldMillis), -1);
        EXPECT_EQ(inputTakeAnswers(), 0);
    }
}

TEST(TerminalInput, KeysBeforeAHeldStartAreReadyAtOnce) {
    inputOpen();
    const std::string bytes = "ab\x1b[";
    inputTake(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), 0);
    ASSERT_TRUE(inputKeyReady(0));
    EXPECT_EQ(inputNextKey(), 'a');
    ASSERT_TRUE(inputKeyReady(0));
    EXPECT_EQ(inputNextKey(), 'b');
    EXPECT_FALSE(inputKeyReady(0));
    inputTake(reinterpret_cast<const unsigned char*>("0n"), 2, 5);
    EXPECT_FALSE(inputKeyReady(1000));
    EXPECT_EQ(inputTakeAnswers(), 1);
}

// Found by fuzzing: a key was waiting when the look for keys found the held
// start of an answer past its time, which was left held, so that "[0n"
// typed afterwards made an answer of it and the keys were lost.
TEST(TerminalInput, AHeldStartPastItsTimeIsKeysThoughKeysWaitBeforeIt) {
    inputOpen();
    inputTake(reinterpret_cast<const unsigned char*>("a\x1b"), 2, 0);
    ASSERT_TRUE(inputKeyReady(inputHoldMillis));
    EXPECT_EQ(inputHoldLeft(inputHoldMillis), -1);
    inputTake(reinterpret_cast<const unsigned char*>("[0n"), 3, inputHoldMillis);
    std::vector<int> keys;
    while (inputKeyReady(inputHoldMillis)) keys.push_back(inputNextKey());
    EXPECT_EQ(keys, codes("a\x1b[0n"));
    EXPECT_EQ(inputTakeAnswers(), 0);
}

// Whoever reads the terminal takes at most inputRoom() bytes at a time and
// reads keys only now and then: whatever the cut, no key is lost or
// overwritten, even when the held start of an answer turns into keys.
TEST(TerminalInput, TakingNoMoreThanTheRoomLosesNoKey) {
    std::string stream;
    std::string keys;
    for (int i = 0; stream.size() < 4 * inputCapacity; ++i) {
        const std::string key(1, char('a' + i % 26));
        stream += key + "\x1b[0n" + key + "\x1b[";
        keys += key + key + "\x1b[";
    }
    inputOpen();
    std::string got;
    size_t at = 0;
    long long now = 0;
    while (at < stream.size()) {
        const int room = inputRoom();
        ASSERT_GE(room, 0);
        const size_t n = std::min(stream.size() - at, size_t(room));
        inputTake(reinterpret_cast<const unsigned char*>(stream.data() + at), int(n), now);
        at += n;
        // Read only when full, and then a few.
        if (inputRoom() == 0)
            for (int i = 0; i < 7 && inputKeyReady(now); ++i) got += char(inputNextKey());
    }
    now += inputHoldMillis;
    while (inputKeyReady(now)) got += char(inputNextKey());
    EXPECT_EQ(got, keys);
}

}  // namespace
