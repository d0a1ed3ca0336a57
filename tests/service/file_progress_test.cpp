// The progress line of a file being transcribed: percent of its media, and a time-left estimate
// that stays away until the pace means something.
#include "engine/file_progress.h"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using namespace std::chrono_literals;

TEST(FileProgress, TheEstimateWaitsForTwoSegmentsAndSomeSecondsThenFollowsThePace) {
    FileProgressClock clock;
    const auto t0 = FileProgressClock::Clock::time_point{} + 100s;
    EXPECT_EQ(file_progress_text("talk.m4a", clock), "talk.m4a — starting…");
    clock.update(0, 0, t0);  // the file begun, not decoded yet
    EXPECT_FALSE(clock.length_known());

    struct Step {
        double done;
        std::chrono::seconds at;
        const char* expected;
    } steps[] = {
        {0, 0s, "talk.m4a — 0%"},    // decoded: the clock starts
        {10, 3s, "talk.m4a — 10%"},  // one segment, carrying the model's start-up: no estimate
        {20, 3s, "talk.m4a — 20%"},  // two, but too soon to tell
        {40, 8s, "talk.m4a — 40%, less than a minute left"},      // 40 s in 8 s: 60 s left in 12
        {50, 100s, "talk.m4a — 50%, about 2 min left"},           // the pace fell: 100 s more
        {250, 101s, "talk.m4a — 100%, less than a minute left"},  // past the end: held at it
    };
    for (const Step& s : steps) {
        clock.update(s.done, 100, t0 + s.at);
        EXPECT_EQ(file_progress_text("talk.m4a", clock), s.expected) << s.done;
    }
}

TEST(FileProgress, TimeLeftIsRoundedUpToWholeMinutes) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "less than a minute left"}, {59.9, "less than a minute left"}, {60, "about 1 min left"},
        {61, "about 2 min left"},       {3540, "about 59 min left"},       {3600, "about 1 h left"},
        {3601, "about 1 h 1 min left"}, {7500, "about 2 h 5 min left"},
    };
    for (const Case& c : cases) EXPECT_EQ(time_left_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace quillora
