// Whether the console has room for the game, and the notice shown while it
// has not.
#include <gtest/gtest.h>

#include <string>

#include "console/shared/room.h"

namespace {

struct RoomCase {
    int haveColumns;
    int haveLines;
    bool room;
};

TEST(Room, TheWholeFrameMustFitAndAnUnknownSizeAlwaysDoes) {
    // 60x21 is the exact fit, and one column or line less fails however large the other side is
    // (59x100, 200x20). Zero or less on either side counts as unknown and passes, even beside a
    // side that is too small (0x10).
    const RoomCase cases[] = {
        {60, 21, true},   {200, 60, true},  {59, 21, false}, {60, 20, false},
        {59, 20, false},  {50, 15, false},  {1, 1, false},   {200, 20, false},
        {59, 100, false}, {0, 0, true},     {0, 10, true},   {10, 0, true},
        {-1, 25, true},   {80, -1, true},
    };
    for (const RoomCase& c : cases)
        EXPECT_EQ(hasRoom(c.haveColumns, c.haveLines, 60, 21), c.room)
            << c.haveColumns << "x" << c.haveLines;
}

// The text is cut by the smaller of haveColumns and capacity less one for the terminating zero,
// which the returned length leaves out. A capacity above the 128 bytes of text would let the call
// write past it.
std::string notice(int columns, int lines, int haveColumns, int capacity = 80) {
    char text[128];
    const int length = roomNotice(text, capacity, columns, lines, haveColumns);
    EXPECT_EQ(text[length], '\0');
    return std::string(text, static_cast<size_t>(length));
}

TEST(Room, TheNoticeNamesTheSizeAndIsCutToTheWindow) {
    const std::string whole = "Make the terminal at least 60x21 to play.";
    EXPECT_EQ(notice(60, 21, 80), whole);
    EXPECT_EQ(notice(60, 21, int(whole.size())), whole);
    EXPECT_EQ(notice(60, 21, int(whole.size()) - 1), whole.substr(0, whole.size() - 1));
    EXPECT_EQ(notice(60, 21, 10), "Make the t");
    EXPECT_EQ(notice(60, 21, 1), "M");
    EXPECT_EQ(notice(60, 21, 0), "");
    EXPECT_EQ(notice(120, 40, 80), "Make the terminal at least 120x40 to play.");
}

TEST(Room, TheNoticeNeverOverrunsItsBuffer) {
    // Eleven bytes hold ten characters and the zero.
    EXPECT_EQ(notice(60, 21, 80, 11), "Make the t");
    EXPECT_EQ(notice(60, 21, 80, 1), "");
    char untouched = 'x';
    // A capacity of 0 has no room even for the zero, so nothing may be written.
    EXPECT_EQ(roomNotice(&untouched, 0, 60, 21, 80), 0);
    EXPECT_EQ(untouched, 'x');
}

}  // namespace
