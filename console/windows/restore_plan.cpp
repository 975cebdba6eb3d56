/*
 * Turns the screen kind and two flags into an ordered list of steps; the order of the statements
 * is the order of the plan.
 */
#include "console/windows/restore_plan.h"

RestorePlan restorePlan(ScreenKind screen, bool inputIsConsole, bool timerRaised) {
    // Zeroed so count starts at 0; unused slots equal stopOutput, so only count marks the end.
    RestorePlan plan{};
    // The longest plan, virtualTerminal with both flags, takes 1 + 3 + 2 = 6 of the 8 slots.
    const auto add = [&plan](RestoreStep step) { plan.steps[plan.count++] = step; };
    add(RestoreStep::stopOutput);
    switch (screen) {
        case ScreenKind::none:
            break;
        case ScreenKind::virtualTerminal:
            add(RestoreStep::leaveAlternateScreen);
            add(RestoreStep::restoreCursor);
            add(RestoreStep::restoreOutputMode);
            break;
        case ScreenKind::ownBuffer:
            add(RestoreStep::activateUserBuffer);
            add(RestoreStep::closeOwnBuffer);
            break;
        case ScreenKind::userBuffer:
            add(RestoreStep::restoreCursor);
            add(RestoreStep::restoreOutputMode);
            break;
    }
    // Independent of the screen: none with console input still gives stopOutput, restoreInputMode.
    if (inputIsConsole) add(RestoreStep::restoreInputMode);
    if (timerRaised) add(RestoreStep::endTimerPeriod);
    return plan;
}
