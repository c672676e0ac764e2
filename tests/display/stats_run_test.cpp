// plorat --stats against known frame streams: the program under a real X server and QEMU's SPICE
// server, frames from the real plorat-producer, keys typed with xdotool. The figures on the viewer's
// lines add up to what was sent.
#include "producer.h"
#include "proc.h"
#include "qemu.h"
#include "xserver_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace {

// $PLORAT_VIEWER_BIN when set (a sanitizer build of the viewer), else the one built with these tests.
std::string viewerBin()
{
    const char* bin = getenv("PLORAT_VIEWER_BIN");
    return bin && *bin ? bin : PLORAT_BIN;
}

struct StatsLine {
    uint64_t shown, dropped, inputs;
    double seconds, perSecond;
    bool timed;
    double medianMs, p99Ms;
};

std::vector<StatsLine> statsLines(const std::string& out)
{
    static const std::regex re(
        R"(\[I\] renderThread +: \d+ +\| stats: (\d+) frames shown in ([0-9.]+) s \(([0-9.]+) a second\), )"
        R"((\d+) dropped, new frame to present: (?:median ([0-9.]+) ms, 99th percentile ([0-9.]+) ms|no frame), )"
        R"((\d+) input events sent)");
    std::vector<StatsLine> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (l.find("stats:") == std::string::npos)
            continue;
        EXPECT_TRUE(std::regex_match(l, m, re)) << "malformed: " << l;
        if (m.empty())
            continue;
        StatsLine s{};
        s.shown = std::stoull(m[1]);
        s.seconds = std::stod(m[2]);
        s.perSecond = std::stod(m[3]);
        s.dropped = std::stoull(m[4]);
        s.timed = m[5].matched;
        s.medianMs = s.timed ? std::stod(m[5]) : 0;
        s.p99Ms = s.timed ? std::stod(m[6]) : 0;
        s.inputs = std::stoull(m[7]);
        lines.push_back(s);
    }
    return lines;
}

class ViewerStats : public ::testing::Test {
protected:
    std::string name;
    ProducerRegion region{};
    SpiceServer server;
    Child viewer;

    void SetUp() override
    {
        name = uniqueName("plorat-st");
        ASSERT_TRUE(producerOpen(&region, name.c_str()));
        std::string why;
        ASSERT_TRUE(spiceServerStart(&server, "", &why)) << why;
    }
    void TearDown() override
    {
        childTerminate(&viewer, 10000);
        spiceServerStop(&server);
        producerClose(&region);
        producerRemove(name.c_str());
    }
    void startViewer(std::vector<std::string> extra)
    {
        std::vector<std::string> argv = {viewerBin(), "--shm", name, "--port", std::to_string(server.port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(childStart(&viewer, argv, {"DISPLAY=" + gX.display, "SDL_VIDEODRIVER=x11"}));
        // The window is up (the render loop runs) before any frame is sent.
        long long end = nowMs() + 20000;
        WindowShot s;
        while (!xserverGrab(gX.display, kTitle, &s) && nowMs() < end)
            sleepMs(50);
        ASSERT_TRUE(s.width > 0) << childOutput(&viewer);
    }
    void produce(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {PRODUCER_BIN, "--shm", name, "--type", "rgb", "--size", "64x48"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child p;
        int st = -1;
        ASSERT_TRUE(childStart(&p, argv, {}));
        ASSERT_TRUE(childWait(&p, 60000, &st)) << childOutput(&p);
        ASSERT_EQ(st, 0) << childOutput(&p);
    }
    // Waits until the lines from the `from`-th on account for `frames` counters (shown or
    // dropped); all lines then.
    std::vector<StatsLine> waitFor(size_t from, uint64_t frames)
    {
        long long end = nowMs() + 20000;
        std::vector<StatsLine> lines;
        for (;;) {
            lines = statsLines(childOutput(&viewer));
            uint64_t seen = 0;
            for (size_t i = from; i < lines.size(); ++i)
                seen += lines[i].shown + lines[i].dropped;
            if (seen >= frames || nowMs() > end)
                return lines;
            sleepMs(100);
        }
    }
    // Lets a line go out that holds nothing of what came before: the next one starts afresh. The
    // number of lines so far.
    size_t settle()
    {
        sleepMs(1200);
        return statsLines(childOutput(&viewer)).size();
    }
};

TEST_F(ViewerStats, FiguresMatchTheFramesSent)
{
    startViewer({"--stats", "1"});
    // A first frame ends the viewer's start-up, where it shows whatever the region holds (a header
    // caught before its counter was committed among it); the cases count from the next line on.
    produce({"--paced", "--frames", "1"});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        uint64_t frames;
        bool paced;
    } cases[] = {
        {"paced: every frame shown", {"--paced", "--frames", "90", "--start", "2"}, 90, true},
        // Free-running fast, the viewer may skip some: what it shows and what it drops still add up
        // to what was sent.
        {"free-running at 5000 a second", {"--frames", "400", "--fps", "5000", "--start", "92"}, 400, false},
    };
    uint64_t last = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = settle();
        produce(c.args);
        std::vector<StatsLine> lines = waitFor(from, c.frames);
        uint64_t shown = 0, dropped = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const StatsLine& l = lines[i];
            EXPECT_GE(l.seconds, 0.99) << "line " << i;
            // The rate is the count over the period (the seconds are printed to 0.01 s, the rate to 0.1).
            EXPECT_NEAR(l.perSecond * l.seconds, (double)l.shown, 0.01 * (double)l.shown + 0.1) << "line " << i;
            EXPECT_EQ(l.timed, l.shown > 0) << "line " << i;
            EXPECT_LE(l.medianMs, l.p99Ms) << "line " << i;
            EXPECT_LT(l.p99Ms, 1000.0) << "line " << i;
            if (i >= from) {
                shown += l.shown;
                dropped += l.dropped;
            }
        }
        EXPECT_EQ(shown + dropped, c.frames) << childOutput(&viewer);
        if (c.paced) {
            EXPECT_EQ(dropped, 0u) << childOutput(&viewer);
            EXPECT_EQ(shown, c.frames) << childOutput(&viewer);
        } else {
            EXPECT_GT(shown, 0u);
        }
        last += c.frames;
        EXPECT_EQ(producerClientFrame(&region), last);
    }
    printf("%s", childOutput(&viewer).c_str());
}

TEST_F(ViewerStats, InputEventsCounted)
{
    startViewer({"--stats", "1"});
    Child x;
    int st = -1;
    ASSERT_TRUE(childStart(&x, {"/usr/bin/xdotool", "search", "--sync", "--name", kTitle, "windowfocus", "--sync"},
                           {"DISPLAY=" + gX.display}));
    ASSERT_TRUE(childWait(&x, 30000, &st) && st == 0);
    ASSERT_TRUE(childStart(&x, {"/usr/bin/xdotool", "type", "--delay", "30", "abc"}, {"DISPLAY=" + gX.display}));
    ASSERT_TRUE(childWait(&x, 30000, &st) && st == 0);
    ASSERT_TRUE(spiceServerSaw(&server, "key qcode c, down 0", 15000)) << spiceServerOutput(&server);
    // Three keys pressed and released: six key messages, and whatever motion the focus brought.
    long long end = nowMs() + 5000;
    uint64_t inputs = 0;
    while (nowMs() < end) {
        inputs = 0;
        for (auto& l : statsLines(childOutput(&viewer)))
            inputs += l.inputs;
        if (inputs >= 6)
            break;
        sleepMs(100);
    }
    EXPECT_GE(inputs, 6u) << childOutput(&viewer);
    printf("%s", childOutput(&viewer).c_str());
}

TEST_F(ViewerStats, OffByDefault)
{
    startViewer({});
    produce({"--paced", "--frames", "30"});
    sleepMs(1500);
    EXPECT_EQ(childOutput(&viewer).find("stats:"), std::string::npos) << childOutput(&viewer);
}

}  // namespace
