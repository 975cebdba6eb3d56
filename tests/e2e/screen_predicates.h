// What the end-to-end tests look for on a terminal's screen, taken as the
// lines a capture gives (tmux's, GNU screen's hardcopy, a replay): one place
// for the end-to-end tests (tests/e2e) and the SSH and fleet tests
// (tests/ssh, tests/fleet); parseStatus is in screen_predicates.cpp. The
// game's 60 by 20 frame stands at the top left of the screen: lines 1 to 19
// of the playfield, the ground on line 20, the status line on line 21 (rows
// 0 to 20 here, counted from 0).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Screen = std::vector<std::string>;  // the pane's lines, trailing spaces kept

// The status line "Speed: <speed> km/h Score: <score> " parsed, if line is one.
struct Status {
    double speed;
    int score;
    std::string speedText;
};
std::optional<Status> parseStatus(const std::string& line);

// The frame alone: 20 lines of 60 characters with the ground row all "#",
// a line 21 under it, and nothing to the right of the frame or below.
inline bool showsFrame(const Screen& screen) {
    if (screen.size() < 21) return false;
    for (int row = 0; row < 20; ++row) {
        const std::string& line = screen[row];
        if (line.size() != 60) return false;
        if (row == 19 && line != std::string(60, '#')) return false;
    }
    for (size_t row = 21; row < screen.size(); ++row)
        if (screen[row].find_first_not_of(' ') != std::string::npos) return false;
    return true;
}

// A play screen: the frame, and the status line on line 21.
inline bool isPlayScreen(const Screen& screen) { return showsFrame(screen) && parseStatus(screen[20]); }

// The play screen after an absence: the frame, and on line 21 "Press any key
// to go on." in place of the status line.
inline bool isResumeScreen(const Screen& screen) {
    return showsFrame(screen) && screen[20] == "Press any key to go on.";
}

// The title: its call to press a key on line 6, under the story.
inline bool showsTitle(const Screen& s) { return s.size() > 5 && s[5] == "Press any key to start."; }

// Some line holds text.
inline bool showsText(const Screen& s, const std::string& text) {
    for (const std::string& line : s)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Anything the game draws: the ground, the status line, the title's or the
// resume screen's call to press a key, the size notice.
inline bool showsAnyOfTheGame(const Screen& s) {
    for (const std::string& line : s)
        if (line.find("##########") != std::string::npos || line.find("Speed:") != std::string::npos ||
            line.find("Press any key") != std::string::npos || line.find("Make the terminal") != std::string::npos)
            return true;
    return false;
}

// The figure's cells are "@" in columns 2 to 6 (1 to 5 counted from 0).
inline bool figureIn(const std::string& line) {
    return line.size() > 1 && line.substr(1, 5).find('@') != std::string::npos;
}

// The figure stands on the ground: the frame is shown (in play or waiting
// to go on) with the figure's lowest cells on line 19, just above the ground.
inline bool figureOnGround(const Screen& s) {
    return (isPlayScreen(s) || isResumeScreen(s)) && figureIn(s[18]);
}

// The figure is off the ground: none of it on line 19, some of it higher.
// The frame's lines need not be whole (something may have been echoed
// below it): a test that wants a clean play screen says so.
inline bool figureInTheAir(const Screen& s) {
    if (s.size() < 21 || s[18].size() < 6 || figureIn(s[18])) return false;
    for (int row = 0; row < 18; ++row)
        if (s[row].size() >= 6 && figureIn(s[row])) return true;
    return false;
}

}  // namespace e2e
