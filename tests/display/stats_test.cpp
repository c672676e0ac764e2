// The viewer's figures (--stats) without a window: percentiles, the period's line, and the
// process-wide record's period handling.
#include "stats.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Stats, Percentiles)
{
    struct Case {
        std::vector<uint32_t> samples;
        double q;
        uint32_t want;
    } cases[] = {
        {{}, 0.5, 0},
        {{7}, 0.5, 7},
        {{7}, 0.99, 7},
        {{5, 1, 3}, 0.5, 3},
        {{4, 1, 3, 2}, 0.5, 2},   // nearest rank: the 2nd of 4
        {{4, 1, 3, 2}, 0.99, 4},
        {{9, 9, 9, 1}, 0.5, 9},
    };
    for (auto& c : cases) {
        auto s = c.samples;
        EXPECT_EQ(statsPercentile(&s, c.q), c.want) << "q " << c.q << ", " << c.samples.size() << " samples";
    }
    // 1..1000 in reverse: the median is 500, the 99th percentile 990.
    std::vector<uint32_t> many;
    for (uint32_t v = 1000; v >= 1; --v)
        many.push_back(v);
    EXPECT_EQ(statsPercentile(&many, 0.5), 500u);
    EXPECT_EQ(statsPercentile(&many, 0.99), 990u);
}

TEST(Stats, PeriodLine)
{
    StatsPeriod p;
    statsPeriodReset(&p, 1000000);
    char line[256];
    statsFormat(&p, 3000000, 0, line, sizeof line);
    EXPECT_STREQ(line, "stats: 0 frames shown in 2.00 s (0.0 a second), 0 dropped, new frame to present: no "
                       "frame, 0 input events sent");

    // 100 frames in 2 s, seen to present 1..100 ms; 3 dropped; 42 input events.
    for (uint64_t i = 1; i <= 100; ++i)
        statsPeriodShown(&p, 1000000 + i * 10000, 1000000 + i * 10000 + i * 1000);
    p.dropped = 3;
    statsFormat(&p, 3000000, 42, line, sizeof line);
    EXPECT_STREQ(line, "stats: 100 frames shown in 2.00 s (50.0 a second), 3 dropped, new frame to present: "
                       "median 50.000 ms, 99th percentile 99.000 ms, 42 input events sent");

    // A present stamped before its sighting (clocks read on two sides) counts as 0, not as 4295 s.
    statsPeriodReset(&p, 0);
    statsPeriodShown(&p, 500, 400);
    ASSERT_EQ(p.latencyMicros.size(), 1u);
    EXPECT_EQ(p.latencyMicros[0], 0u);
}

TEST(Stats, OffCountsNothing)
{
    statsStart(0);
    EXPECT_FALSE(statsOn());
    statsInputSent();
    statsFramesDropped(5);
    EXPECT_EQ(stats.inputs.load(), 0u);
    EXPECT_EQ(stats.period.dropped, 0u);
}

TEST(Stats, PeriodsStartAtTheFirstTickAndRestartAfterEachLine)
{
    statsStart(2);
    ASSERT_TRUE(statsOn());
    // Before the render loop's first tick: the period starts there; input already sent still counts.
    statsInputSent();
    statsTick(10000000);
    EXPECT_EQ(stats.period.startMicros, 10000000u);
    EXPECT_EQ(stats.inputs.load(), 1u);

    statsFrameShown(10100000, 10101000);
    statsFramesDropped(2);
    statsInputSent();
    EXPECT_EQ(stats.inputs.load(), 2u);
    statsTick(11999999);  // not yet 2 s
    EXPECT_EQ(stats.period.shown, 1u);
    statsTick(12000000);  // the line goes out; the next period starts here
    EXPECT_EQ(stats.period.startMicros, 12000000u);
    EXPECT_EQ(stats.period.shown, 0u);
    EXPECT_EQ(stats.period.dropped, 0u);
    EXPECT_EQ(stats.inputs.load(), 0u);
    statsStart(0);
}

}  // namespace
