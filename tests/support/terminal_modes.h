// What the tests check of a terminal's modes (termios) around the game: the
// console's own tests (tests/unit/console_posix_test.cpp) and the
// end-to-end tests (tests/e2e), which read them from the terminal's device.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <optional>

namespace testsupport {

// Every flag and control character the same.
inline bool sameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Game modes are the modes found with ICANON, ECHO, IEXTEN and IXON off,
// ISIG, OPOST and ONLCR on, VMIN 1 and VTIME 0, and nothing else changed.
inline void expectGameModes(const termios& during, const termios& before) {
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | IEXTEN), 0u) << "ICANON, ECHO or IEXTEN left on";
    EXPECT_EQ(during.c_iflag & IXON, 0u) << "IXON left on";
    EXPECT_EQ(during.c_lflag & ISIG, tcflag_t(ISIG));
    EXPECT_EQ(during.c_oflag & (OPOST | ONLCR), tcflag_t(OPOST | ONLCR));
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    const tcflag_t local = ICANON | ECHO | IEXTEN | ISIG;
    EXPECT_EQ(during.c_lflag & ~local, before.c_lflag & ~local) << "other local flags changed";
    EXPECT_EQ(during.c_iflag & ~tcflag_t(IXON), before.c_iflag & ~tcflag_t(IXON)) << "other input flags changed";
    EXPECT_EQ(during.c_oflag & ~tcflag_t(OPOST | ONLCR), before.c_oflag & ~tcflag_t(OPOST | ONLCR))
        << "other output flags changed";
    EXPECT_EQ(during.c_cflag, before.c_cflag);
    for (int i = 0; i < NCCS; ++i) {
        if (i != VMIN && i != VTIME) {
            EXPECT_EQ(during.c_cc[i], before.c_cc[i]) << "control character " << i;
        }
    }
}

// The same for modes read from a terminal's device, which may fail.
inline void expectGameModes(const std::optional<termios>& during, const std::optional<termios>& before) {
    ASSERT_TRUE(during && before) << "terminal modes could not be read";
    expectGameModes(*during, *before);
}

}  // namespace testsupport
