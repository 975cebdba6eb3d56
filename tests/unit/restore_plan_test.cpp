// The order in which the console is given back on the way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "console/windows/restore_plan.h"

namespace {

using Step = RestoreStep;

std::vector<Step> plan(ScreenKind screen, bool inputIsConsole = true, bool timerRaised = true) {
    const RestorePlan p = restorePlan(screen, inputIsConsole, timerRaised);
    return std::vector<Step>(p.steps, p.steps + p.count);
}

int position(const std::vector<Step>& steps, Step step) {
    const auto found = std::find(steps.begin(), steps.end(), step);
    return found == steps.end() ? -1 : int(found - steps.begin());
}

TEST(RestorePlan, EachScreenIsGivenBackInFull) {
    EXPECT_EQ(plan(ScreenKind::virtualTerminal),
              (std::vector<Step>{Step::stopOutput, Step::leaveAlternateScreen,
                                 Step::restoreCursor, Step::restoreOutputMode,
                                 Step::restoreInputMode, Step::endTimerPeriod}));
    EXPECT_EQ(plan(ScreenKind::ownBuffer),
              (std::vector<Step>{Step::stopOutput, Step::activateUserBuffer, Step::closeOwnBuffer,
                                 Step::restoreInputMode, Step::endTimerPeriod}));
    EXPECT_EQ(plan(ScreenKind::userBuffer),
              (std::vector<Step>{Step::stopOutput, Step::restoreCursor, Step::restoreOutputMode,
                                 Step::restoreInputMode, Step::endTimerPeriod}));
    EXPECT_EQ(plan(ScreenKind::none),
              (std::vector<Step>{Step::stopOutput, Step::restoreInputMode, Step::endTimerPeriod}));
}

TEST(RestorePlan, OrderHoldsForEveryScreenAndEveryStartingPoint) {
    for (ScreenKind screen : {ScreenKind::none, ScreenKind::virtualTerminal, ScreenKind::ownBuffer,
                              ScreenKind::userBuffer}) {
        for (bool input : {false, true}) {
            for (bool timer : {false, true}) {
                const std::vector<Step> steps = plan(screen, input, timer);
                SCOPED_TRACE(testing::Message() << "screen " << int(screen) << " input " << input
                                                << " timer " << timer);
                // Nothing is drawn over what has been given back.
                ASSERT_FALSE(steps.empty());
                EXPECT_EQ(steps.front(), Step::stopOutput);
                // Each step once at most.
                for (const Step step : steps)
                    EXPECT_EQ(std::count(steps.begin(), steps.end(), step), 1);
                // The escape sequences go out while the mode still reads them.
                if (position(steps, Step::leaveAlternateScreen) >= 0) {
                    EXPECT_LT(position(steps, Step::leaveAlternateScreen),
                              position(steps, Step::restoreOutputMode));
                    EXPECT_LT(position(steps, Step::leaveAlternateScreen),
                              position(steps, Step::restoreCursor));
                }
                // The window never shows a closed buffer.
                if (position(steps, Step::closeOwnBuffer) >= 0) {
                    EXPECT_LT(position(steps, Step::activateUserBuffer),
                              position(steps, Step::closeOwnBuffer));
                }
                // The keyboard echoes again only once the screen is the user's.
                if (input) {
                    for (Step screenStep : {Step::leaveAlternateScreen, Step::activateUserBuffer,
                                            Step::restoreCursor, Step::restoreOutputMode}) {
                        if (position(steps, screenStep) >= 0) {
                            EXPECT_LT(position(steps, screenStep),
                                      position(steps, Step::restoreInputMode));
                        }
                    }
                } else {
                    EXPECT_EQ(position(steps, Step::restoreInputMode), -1);
                }
                EXPECT_EQ(position(steps, Step::endTimerPeriod) >= 0, timer);
                // The user's own buffer is never touched when the game had
                // one of its own, and nothing of a buffer of our own is
                // undone where there was none.
                if (screen == ScreenKind::ownBuffer) {
                    EXPECT_EQ(position(steps, Step::restoreOutputMode), -1);
                    EXPECT_EQ(position(steps, Step::restoreCursor), -1);
                } else {
                    EXPECT_EQ(position(steps, Step::closeOwnBuffer), -1);
                    EXPECT_EQ(position(steps, Step::activateUserBuffer), -1);
                }
            }
        }
    }
}

}  // namespace
