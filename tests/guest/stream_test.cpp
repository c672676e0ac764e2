// The guest producer's frame stream against a viewer that reads the region as the real one does:
// the viewer's picture must follow the screen, whatever the viewer misses, and every frame must
// keep the producer's rules.
#include "guest.h"
#include "proc.h"
#include "screen.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr uint32_t kSettle = 300, kRefresh = 5000;

struct GuestStream : ::testing::Test {
    std::string name = uniqueName("plorat-guest-stream");
    ProducerRegion region{};
    Stream s{};
    bool started = false;
    FakeScreen screen = makeScreen(64, 48, 3, 2, 1, 0);  // 24 bits, blue first, as vesafb has it
    uint64_t now = 1000;

    void SetUp() override { ASSERT_TRUE(producerOpen(&region, name.c_str())); }
    void TearDown() override
    {
        if (started)
            streamStop(&s);
        producerClose(&region);
        producerRemove(name.c_str());
    }
    void start(uint32_t type)
    {
        ASSERT_TRUE(streamStart(&s, StreamOptions{type, kSettle, kRefresh}, &region, screen.g));
        started = true;
    }
    StreamFrame pass(uint64_t advanceMs = 40)
    {
        now += advanceMs;
        return streamPass(&s, screen.base(), now);
    }
    // The viewer shows the frame in the region and its picture is the screen's.
    void showAndMatch(FakeViewer* v, const char* when)
    {
        std::string why;
        ASSERT_TRUE(viewerShow(v, &region, &why)) << when << ": " << why;
        EXPECT_TRUE(v->picture == screen.rgb()) << when;
    }
};

TEST_F(GuestStream, XorFollowsTheScreenWithKeyThenDeltas)
{
    start(FRAME_TYPE_XOR);
    FakeViewer v;
    screen.text(3, 1, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_KEY);
    EXPECT_EQ(region.hdr->frames, 1u);
    showAndMatch(&v, "key frame");

    // Nothing changed: nothing is written.
    EXPECT_EQ(pass(), STREAM_NOTHING);

    struct Change {
        uint32_t row, seed;
        uint8_t r, g, b;
    };
    const Change changes[] = {
        {3, 2, 0xAA, 0xAA, 0xAA},  // the same row again, other text
        {10, 1, 0xFF, 0x00, 0x00}, // red text
        {47, 5, 0x00, 0x00, 0xFF}, // the last row, blue
        {0, 7, 0x12, 0x34, 0x56},  // the first row
        {10, 1, 0, 0, 0},          // back to black
    };
    uint64_t counter = 1;
    for (const Change& c : changes) {
        screen.text(c.row, c.seed, c.r, c.g, c.b);
        ASSERT_EQ(pass(), STREAM_DELTA) << "row " << c.row;
        EXPECT_EQ(region.hdr->frames, ++counter);
        // One row of 64 pixels changed: at most its literals and the markers around it.
        EXPECT_LE(region.hdr->dataLen, 64u * 3 + 3 * 5) << "row " << c.row;
        showAndMatch(&v, "delta");
    }

    // Two rows at once, far apart.
    screen.text(1, 3, 0x80, 0x80, 0x80);
    screen.text(40, 4, 0x80, 0x80, 0x80);
    ASSERT_EQ(pass(), STREAM_DELTA);
    showAndMatch(&v, "two rows");

    // Still for a while after deltas: a key frame, so that a viewer that came in the middle is put
    // right; then nothing while the screen stays.
    EXPECT_EQ(pass(kSettle - 1), STREAM_NOTHING);
    ASSERT_EQ(pass(kSettle), STREAM_KEY);
    EXPECT_EQ(region.hdr->frames, 1u);
    showAndMatch(&v, "settle key");
    EXPECT_EQ(pass(kSettle * 10), STREAM_NOTHING);

    // After the key frame 1 deltas go on from 2.
    screen.text(20, 9, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_DELTA);
    EXPECT_EQ(region.hdr->frames, 2u);
    showAndMatch(&v, "delta after key");
    EXPECT_EQ(s.stats.keys, 2u);
}

TEST_F(GuestStream, XorMissedFrameBringsAKeyFrame)
{
    start(FRAME_TYPE_XOR);
    FakeViewer v;
    ASSERT_EQ(pass(), STREAM_KEY);
    showAndMatch(&v, "first key");
    screen.text(5, 1, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_DELTA);
    // The viewer does not show it; the screen changes again before the next pass. The viewer still
    // shows key frame 1, so a lead-in goes before the next key frame.
    screen.text(6, 2, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_LEAD_IN);
    EXPECT_EQ(s.stats.unconfirmed, 1u);
    std::string why;
    ASSERT_TRUE(viewerShow(&v, &region, &why)) << why;
    ASSERT_EQ(pass(), STREAM_KEY);
    showAndMatch(&v, "key after the missed delta");
    screen.text(7, 3, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_DELTA);
    showAndMatch(&v, "delta after the key");

    // The viewer at counter 2 misses delta 3, and nothing changes after it: a key frame at once.
    screen.text(8, 3, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_DELTA);
    ASSERT_EQ(pass(), STREAM_KEY);
    EXPECT_EQ(s.stats.unconfirmed, 2u);
    showAndMatch(&v, "key, screen unchanged");
}

TEST_F(GuestStream, XorWithoutViewerWritesOneKeyPerPicture)
{
    start(FRAME_TYPE_XOR);
    ASSERT_EQ(pass(), STREAM_KEY);
    // Nobody acknowledges: the region holds the key frame of the picture, which serves any viewer
    // that comes; it is not written again until the picture changes.
    EXPECT_EQ(pass(), STREAM_NOTHING);
    EXPECT_EQ(pass(kRefresh * 2), STREAM_NOTHING);
    screen.text(9, 1, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_KEY);
    EXPECT_EQ(pass(), STREAM_NOTHING);

    FakeViewer late;
    showAndMatch(&late, "viewer that came late");
    screen.text(10, 1, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_DELTA);
    showAndMatch(&late, "delta to the late viewer");
}

TEST_F(GuestStream, XorLeadInWhenTheViewerLastShowedCounterOne)
{
    // A run before this one ended at its key frame: the viewer would not take another counter 1.
    screen.text(2, 1, 0xAA, 0xAA, 0xAA);
    FakeViewer v;
    v.picture.assign(64 * 48 * 3, 0x33);  // whatever it shows from that run
    v.last = 1;
    v.started = true;
    region.hdr->clientFrame = 1;
    start(FRAME_TYPE_XOR);

    ASSERT_EQ(pass(), STREAM_LEAD_IN);
    EXPECT_EQ(region.hdr->frames, 2u);
    std::string why;
    ASSERT_TRUE(viewerShow(&v, &region, &why)) << why;
    EXPECT_TRUE(v.picture == std::vector<uint8_t>(64 * 48 * 3, 0x33)) << "lead-in changed the picture";
    ASSERT_EQ(pass(), STREAM_KEY);
    showAndMatch(&v, "key after lead-in");

    // Nobody there to show the lead-in: the key frame follows all the same.
    GuestStream::TearDown();
    GuestStream::SetUp();
    region.hdr->clientFrame = 1;
    start(FRAME_TYPE_XOR);
    ASSERT_EQ(pass(), STREAM_LEAD_IN);
    ASSERT_EQ(pass(), STREAM_KEY);
    EXPECT_EQ(region.hdr->frames, 1u);
}

TEST_F(GuestStream, XorViewerStartedMidStreamIsPutRightWhenTheScreenSettles)
{
    start(FRAME_TYPE_XOR);
    FakeViewer first;
    ASSERT_EQ(pass(), STREAM_KEY);
    showAndMatch(&first, "key");
    screen.text(4, 1, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_DELTA);

    // The first viewer ends; a new one starts on the delta in the region and shows only the change.
    FakeViewer second;
    std::string why;
    ASSERT_TRUE(viewerShow(&second, &region, &why)) << why;
    screen.text(30, 2, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_DELTA);
    ASSERT_TRUE(viewerShow(&second, &region, &why)) << why;
    EXPECT_EQ(pass(kSettle), STREAM_KEY);
    showAndMatch(&second, "settle key");
}

TEST_F(GuestStream, XorKeyFrameAtTheLatestEveryRefreshWhileTheScreenChanges)
{
    start(FRAME_TYPE_XOR);
    FakeViewer v;
    int keys = 0;
    for (uint32_t t = 0; t <= 12000; t += 100) {
        screen.text(t / 100 % 48, t, 0xAA, 0xAA, 0xAA);
        StreamFrame k = pass(100);
        ASSERT_TRUE(k == STREAM_KEY || k == STREAM_DELTA) << "at " << t;
        keys += k == STREAM_KEY;
        showAndMatch(&v, "changing screen");
    }
    EXPECT_EQ(keys, 3);  // the first, then after 5 and 10 seconds
}

struct Layout {
    const char* name;
    uint32_t bytesPerPixel, red, green, blue, pad, panRows;
};

const Layout kLayouts[] = {
    {"24 bits BGR", 3, 2, 1, 0, 0, 0},
    {"24 bits RGB, padded lines", 3, 0, 1, 2, 8, 0},
    {"32 bits XRGB", 4, 2, 1, 0, 0, 0},
    {"32 bits RGBX, panned", 4, 0, 1, 2, 0, 5},
    {"32 bits BGRX, padded, panned", 4, 1, 2, 3, 12, 2},
};

TEST_F(GuestStream, PlainFramesFollowTheScreenInEveryLayout)
{
    for (uint32_t type : {FRAME_TYPE_RGB, FRAME_TYPE_ARGB, FRAME_TYPE_XOR}) {
        for (const Layout& l : kLayouts) {
            SCOPED_TRACE(std::string(l.name) + ", type " + std::to_string(type));
            GuestStream::TearDown();
            GuestStream::SetUp();
            started = false;
            screen = makeScreen(40, 30, l.bytesPerPixel, l.red, l.green, l.blue, l.pad, l.panRows);
            screen.text(0, 1, 0xFF, 0x80, 0x01);
            screen.text(29, 2, 0x01, 0x80, 0xFF);
            start(type);
            FakeViewer v;
            ASSERT_NE(pass(), STREAM_NOTHING);
            showAndMatch(&v, "first frame");
            for (uint32_t y = 5; y < 30; y += 7) {
                screen.text(y, y, (uint8_t)(y * 8), 0x10, (uint8_t)(255 - y));
                ASSERT_NE(pass(), STREAM_NOTHING);
                showAndMatch(&v, "after a change");
            }
        }
    }
}

TEST_F(GuestStream, PlainCountersRiseAndSkipTheViewersLast)
{
    for (uint64_t stale : {0u, 1u, 2u}) {
        SCOPED_TRACE("viewer last showed " + std::to_string(stale));
        GuestStream::TearDown();
        GuestStream::SetUp();
        started = false;
        region.hdr->clientFrame = stale;
        screen = makeScreen(64, 48, 3, 2, 1, 0);
        start(FRAME_TYPE_RGB);
        ASSERT_EQ(pass(), STREAM_PLAIN);
        uint64_t first = region.hdr->frames;
        EXPECT_NE(first, stale);
        EXPECT_EQ(first, stale == 1 ? 2u : 1u);
        EXPECT_EQ(pass(), STREAM_NOTHING);
        screen.text(1, 1, 9, 9, 9);
        ASSERT_EQ(pass(), STREAM_PLAIN);  // no viewer: plain frames go on regardless
        // One up, past the counter a viewer still at the old run's last frame would not take.
        EXPECT_EQ(region.hdr->frames, first + 1 == stale ? first + 2 : first + 1);
        EXPECT_EQ(region.hdr->dataLen, 64u * 48 * 3);
    }
}

TEST(GuestStreamStart, RefusesWhatTheRegionCannotHold)
{
    std::string name = uniqueName("plorat-guest-start");
    ProducerRegion r{};
    ASSERT_TRUE(producerOpen(&r, name.c_str()));
    struct Case {
        uint32_t type, width, height;
        bool ok;
    };
    const Case cases[] = {
        {FRAME_TYPE_RGB, 1024, 768, true},
        {FRAME_TYPE_XOR, 1024, 768, true},
        {FRAME_TYPE_ARGB, 1920, 1080, true},
        {FRAME_TYPE_RGB, 2100, 2000, true},    // 12.6 MB plain
        {FRAME_TYPE_XOR, 2100, 2000, false},   // could need 16.8 MB encoded
        {FRAME_TYPE_RGB, 2400, 2400, false},   // 17.3 MB
        {FRAME_TYPE_ARGB, 2048, 2048, false},  // 72 bytes too many
        {FRAME_TYPE_YUV420P, 64, 48, false},   // not a type this program writes
    };
    for (const Case& c : cases) {
        FbGeometry g = {c.width, c.height, 4, c.width * 4, 0, 2, 1, 0};
        Stream s;
        bool ok = streamStart(&s, StreamOptions{c.type, kSettle, kRefresh}, &r, g);
        EXPECT_EQ(ok, c.ok) << "type " << c.type << " " << c.width << "x" << c.height;
        if (ok)
            streamStop(&s);
    }
    producerClose(&r);
    producerRemove(name.c_str());
}

}  // namespace

namespace {

// The probe between passes: it sees a change in any of its rows, anywhere along the row, never
// writes, and leaves the stream as a pass left it, so that an XOR stream stays in step with the
// viewer whatever the probe saw.
struct GuestProbe : GuestStream {};

TEST_F(GuestProbe, SeesAChangeAnywhereInItsRowsAndNothingWhileStill)
{
    start(FRAME_TYPE_RGB);
    FakeViewer v;
    ASSERT_EQ(pass(), STREAM_PLAIN);
    showAndMatch(&v, "first frame");
    const uint64_t frames = region.hdr->frames;
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(streamProbe(&s, screen.base(), 16)) << "still screen";
        EXPECT_EQ(pass(), STREAM_NOTHING);
    }
    EXPECT_EQ(region.hdr->frames, frames) << "nothing written while still";

    // 64 x 48, every 16th row: rows 15, 31 and 47 (the last). A pixel changed at either end of
    // such a row is seen; every other row is the pass's to find.
    struct Case {
        uint32_t x, y;
        uint32_t step;
        bool seen;
    };
    const Case cases[] = {
        {0, 15, 16, true},  {63, 15, 16, true}, {0, 31, 16, true},  {63, 47, 16, true},
        {5, 14, 16, false}, {0, 0, 16, false},  {63, 46, 16, false},
        {0, 0, 1, true},    {63, 46, 1, true},  {10, 20, 0, true},  // every row
        {3, 47, 100, true}, {3, 40, 100, false},                    // a step past the height: the last row
    };
    for (const Case& c : cases) {
        screen.set(c.x, c.y, 0x40, 0x80, 0xC0);
        const uint64_t before = region.hdr->frames;
        EXPECT_EQ(streamProbe(&s, screen.base(), c.step), c.seen)
            << "pixel " << c.x << "," << c.y << " step " << c.step;
        EXPECT_EQ(region.hdr->frames, before) << "the probe wrote";
        // Whatever the probe saw, the pass finds the change and the viewer's picture follows.
        ASSERT_EQ(pass(), STREAM_PLAIN);
        showAndMatch(&v, "after the probe");
        EXPECT_FALSE(streamProbe(&s, screen.base(), 1)) << "the pass took the change in";
        screen.set(c.x, c.y, 0, 0, 0);
        ASSERT_EQ(pass(), STREAM_PLAIN);
        showAndMatch(&v, "back to black");
    }
}

TEST_F(GuestProbe, XorStreamStaysInStepBetweenProbes)
{
    start(FRAME_TYPE_XOR);
    FakeViewer v;
    screen.text(15, 1, 0xAA, 0xAA, 0xAA);
    ASSERT_EQ(pass(), STREAM_KEY);
    showAndMatch(&v, "key frame");
    // Changes on the probe's rows and off them, the viewer showing each delta.
    const uint32_t rows[] = {15, 3, 31, 47, 20, 15};
    uint32_t seed = 2;
    for (uint32_t y : rows) {
        screen.text(y, seed++, 0x10, 0x20, 0x30);
        EXPECT_EQ(streamProbe(&s, screen.base(), 16), (y + 1) % 16 == 0) << "row " << y;
        EXPECT_EQ(streamProbe(&s, screen.base(), 16), (y + 1) % 16 == 0) << "row " << y << ", again";
        ASSERT_EQ(pass(5), STREAM_DELTA) << "row " << y;
        showAndMatch(&v, "delta");
        EXPECT_FALSE(streamProbe(&s, screen.base(), 1));
        EXPECT_EQ(pass(5), STREAM_NOTHING) << "row " << y;
    }
}

}  // namespace

namespace {

// A pass over the cursor's lines: a change there goes out without the rest of the screen being
// read; a change that the probe's rows show elsewhere (a scroll) brings a whole pass; one that they
// do not show waits for the next whole pass, and the viewer's picture follows the screen then.
struct GuestAround : GuestStream {};

TEST_F(GuestAround, ChangesAroundTheCursorAloneOrAWholePass)
{
    for (uint32_t type : {FRAME_TYPE_RGB, FRAME_TYPE_XOR}) {
        SCOPED_TRACE(type == FRAME_TYPE_RGB ? "rgb" : "xor");
        TearDown();
        SetUp();
        screen = makeScreen(64, 48, 3, 2, 1, 0);
        start(type);
        FakeViewer v;
        screen.text(20, 1, 0xAA, 0xAA, 0xAA);
        // Before a whole pass captured the picture, it is a whole pass.
        EXPECT_NE(streamPassAround(&s, screen.base(), now += 5, 16, 31, 16), STREAM_NOTHING);
        showAndMatch(&v, "first frame");
        EXPECT_EQ(streamPassAround(&s, screen.base(), now += 5, 16, 31, 16), STREAM_NOTHING) << "still";

        // Inside rows 16 to 31: the frame carries it, the viewer shows the screen.
        screen.text(24, 2, 0x10, 0x20, 0x30);
        EXPECT_NE(streamPassAround(&s, screen.base(), now += 5, 16, 31, 16), STREAM_NOTHING);
        showAndMatch(&v, "the cursor's line");

        // Inside and on a probe row outside (row 47): a whole pass takes both.
        screen.text(25, 3, 0x10, 0x20, 0x30);
        screen.text(47, 3, 0x40, 0x20, 0x30);
        EXPECT_NE(streamPassAround(&s, screen.base(), now += 5, 16, 31, 16), STREAM_NOTHING);
        showAndMatch(&v, "with a probe row outside");

        // Inside, and outside off the probe's rows (row 3): the frame carries the inside; the
        // next whole pass the rest.
        screen.text(26, 4, 0x50, 0x20, 0x30);
        screen.text(3, 4, 0x60, 0x20, 0x30);
        std::vector<uint8_t> want = screen.rgb();
        EXPECT_NE(streamPassAround(&s, screen.base(), now += 5, 16, 31, 16), STREAM_NOTHING);
        std::string why;
        ASSERT_TRUE(viewerShow(&v, &region, &why)) << why;
        EXPECT_TRUE(v.picture != want) << "row 3 is not read by this pass";
        EXPECT_TRUE(std::equal(v.picture.begin() + 16 * 64 * 3, v.picture.begin() + 32 * 64 * 3,
                               want.begin() + 16 * 64 * 3))
            << "rows 16 to 31 are the screen's";
        EXPECT_NE(pass(5), STREAM_NOTHING);
        showAndMatch(&v, "the next whole pass");

        // Nothing changed inside, a change off the probe's rows outside: a whole pass finds it.
        screen.text(5, 5, 0x70, 0x20, 0x30);
        EXPECT_NE(streamPassAround(&s, screen.base(), now += 5, 16, 31, 16), STREAM_NOTHING);
        showAndMatch(&v, "nothing inside");
        EXPECT_EQ(pass(5), STREAM_NOTHING);
    }
}

}  // namespace
