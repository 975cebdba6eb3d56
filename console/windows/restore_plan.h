// The order in which a console is given back to the user on the way out.
// Kept apart from the calls that carry it out, so that the order itself can
// be checked on every platform.
#pragma once

// How the game shows its screen.
enum class ScreenKind {
    // Output is not a console: nothing to give back on the screen.
    none,
    // Escape sequences: the alternate screen, the cursor hidden (by escape
    // sequence and by console call, since some consoles draw the cursor
    // from their own record of it), the output mode changed to understand
    // them.
    virtualTerminal,
    // A screen buffer of the game's own, made the active one; the user's
    // buffer and its modes are not touched.
    ownBuffer,
    // The user's own buffer, drawn over, where no buffer of our own could be
    // had: its cursor and output mode were changed.
    userBuffer,
};

enum class RestoreStep {
    // No output is written from here on: a frame being written is finished
    // first, and no other starts.
    stopOutput,
    // Show the cursor and leave the alternate screen, by escape sequence.
    leaveAlternateScreen,
    // Make the user's buffer the active one again.
    activateUserBuffer,
    // Close the game's own buffer.
    closeOwnBuffer,
    // Give the user's buffer its cursor back, as the console records it.
    restoreCursor,
    // Put back the output mode found on start.
    restoreOutputMode,
    // Put back the input mode found on start.
    restoreInputMode,
    // Give back the finer timer resolution asked for on start.
    endTimerPeriod,
};

struct RestorePlan {
    RestoreStep steps[8];
    int count;
};

// The steps that give the console back, in the order they must run:
//   - output stops first, so that nothing is drawn over what is given back;
//   - the escape sequences that leave the alternate screen are written
//     while the output mode still understands them, and the cursor is
//     given back once the user's screen is the one shown;
//   - the user's buffer is active again before the game's own is closed,
//     so the window never shows a closed buffer;
//   - the input mode is put back after the screen, so that keys typed while
//     the game is still on the screen are not echoed into it.
RestorePlan restorePlan(ScreenKind screen, bool inputIsConsole, bool timerRaised);
