// The viewer program in a real X server: frames written into a region by the producer's library,
// the window's pixels and geometry read back from outside, exit status and acknowledgements checked.
#include "picture.h"
#include "producer.h"
#include "proc.h"
#include "qemu.h"
#include "xserver_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int channelDiff(uint32_t a, uint32_t b)
{
    int worst = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        int d = std::abs((int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF));
        worst = std::max(worst, d);
    }
    return worst;
}

class Viewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        name = uniqueName("plorat-wt");
        ASSERT_TRUE(producerOpen(&region, name.c_str()));
        std::string why;
        ASSERT_TRUE(spiceServerStart(&server, "", &why)) << why;
        ASSERT_TRUE(childStart(&viewer, {PLORAT_BIN, "--shm", name, "--port", std::to_string(server.port)},
                               {"DISPLAY=" + gX.display, "SDL_VIDEODRIVER=x11"}));
        // The window exists at 100 x 100 before any frame.
        ASSERT_TRUE(eventually([&](WindowShot& s) { return s.width == 100 && s.height == 100; }))
            << childOutput(&viewer);
    }

    void TearDown() override
    {
        if (childRunning(&viewer)) {
            EXPECT_EQ(childTerminate(&viewer, 10000), 0) << "viewer did not end cleanly on SIGTERM";
        }
        spiceServerStop(&server);
        producerClose(&region);
        producerRemove(name.c_str());
    }

    // Grabs the window until `ok` holds or ten seconds have passed; the last grab stays in `shot`.
    bool eventually(std::function<bool(WindowShot&)> ok)
    {
        long long end = nowMs() + 10000;
        do {
            WindowShot s;
            if (xserverGrab(gX.display, kTitle, &s)) {
                shot = s;
                if (ok(shot))
                    return true;
            }
            sleepMs(20);
        } while (nowMs() < end && childRunning(&viewer));
        return false;
    }

    // Writes a frame and waits for the viewer's acknowledgement of it.
    bool show(uint32_t type, uint32_t comp, const Picture& pic, const Picture* prev, uint64_t counter,
              uint32_t stride = 0)
    {
        if (!producerWritePicture(&region, type, comp, stride, &pic.p, prev ? &prev->p : nullptr, nullptr,
                                  counter))
            return false;
        return producerWaitClient(&region, counter, 10000, nullptr);
    }

    // The window shows `want` exactly (within `tolerance` per channel), at the frame's size.
    ::testing::AssertionResult screenIs(const Picture& want, int tolerance = 0)
    {
        std::string last;
        bool ok = eventually([&](WindowShot& s) {
            if (s.width != (int)want.p.width || s.height != (int)want.p.height) {
                last = "window is " + std::to_string(s.width) + "x" + std::to_string(s.height);
                return false;
            }
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) {
                    uint32_t w = want.rgb(x, y), got = s.at(x, y);
                    if (channelDiff(w, got) > tolerance) {
                        char buf[128];
                        snprintf(buf, sizeof buf, "pixel (%d,%d) is %06x, want %06x", x, y, got, w);
                        last = buf;
                        return false;
                    }
                }
            return true;
        });
        if (ok)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << last << "\nviewer output:\n" << childOutput(&viewer);
    }

    std::string name;
    ProducerRegion region{};
    SpiceServer server;
    Child viewer;
    WindowShot shot;
};

struct TypeCase {
    const char* what;
    uint32_t type;
    int tolerance;
};

const TypeCase kTypes[] = {
    {"ARGB", FRAME_TYPE_ARGB, 0},
    {"RGB", FRAME_TYPE_RGB, 0},
    {"XOR", FRAME_TYPE_XOR, 0},
    {"ARGB10", FRAME_TYPE_ARGB10, 0},
    {"YUV420P", FRAME_TYPE_YUV420P, 12},
};

TEST_F(Viewer, EveryTypeAndEncodingIsExactOnScreen)
{
    Picture pic(160, 90);
    uint64_t counter = 1;
    for (const TypeCase& t : kTypes) {
        for (uint32_t comp : {FRAME_COMP_NONE, FRAME_COMP_BLACK_RLE}) {
            SCOPED_TRACE(std::string(t.what) + (comp ? " run-encoded" : " plain"));
            if (t.type == FRAME_TYPE_YUV420P)
                producerDrawBars(&pic.p);  // chroma is subsampled: flat areas on even boundaries
            else
                busyPattern(pic, (uint32_t)counter);
            // Black pixels give the run encoder something to do (a 2-row band, so that chroma
            // subsampling does not blur its edge).
            for (uint32_t y = 44; y < 46; ++y)
                memset(pic.p.rgb + (size_t)y * 160 * 3, 0, 40 * 3);
            // An XOR stream starts at counter 1 over a cleared picture.
            uint64_t c = t.type == FRAME_TYPE_XOR ? 1 : ++counter;
            ASSERT_TRUE(show(t.type, comp, pic, nullptr, c)) << childOutput(&viewer);
            EXPECT_TRUE(screenIs(pic, t.tolerance));
        }
    }
}

TEST_F(Viewer, OddSizesAreExact)
{
    struct Size {
        uint32_t w, h;
    } sizes[] = {{101, 101}, {1, 1}, {3, 2}, {7, 5}};
    uint64_t counter = 0;
    for (const Size& sz : sizes) {
        Picture pic(sz.w, sz.h);
        busyPattern(pic, sz.w);
        for (uint32_t type : {FRAME_TYPE_RGB, FRAME_TYPE_ARGB, FRAME_TYPE_ARGB10, FRAME_TYPE_XOR}) {
            // Plain frames reach the texture from the region; run-encoded ones through its buffer,
            // whose rows have gaps at these widths for the 3-byte types.
            for (uint32_t comp : {FRAME_COMP_NONE, FRAME_COMP_BLACK_RLE}) {
                SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h) + " type " + std::to_string(type) +
                             " encoding " + std::to_string(comp));
                uint64_t c = type == FRAME_TYPE_XOR ? 1 : ++counter + 1;
                ASSERT_TRUE(show(type, comp, pic, nullptr, c)) << childOutput(&viewer);
                // Run-encoded ARGB data is taken as 3-byte groups: when the frame's bytes are not a
                // multiple of 3, the last one or two (the last pixel's red and alpha) are never
                // written, and a new texture's buffer holds zeros there.
                Picture want(sz.w, sz.h);
                memcpy(want.p.rgb, pic.p.rgb, (size_t)sz.w * sz.h * 3);
                if (type == FRAME_TYPE_ARGB && comp == FRAME_COMP_BLACK_RLE && (sz.w * sz.h * 4) % 3 == 2)
                    want.p.rgb[((size_t)sz.w * sz.h - 1) * 3] = 0;
                EXPECT_TRUE(screenIs(want));
            }
        }
    }
}

// YUV420P at odd sizes: the chroma planes of the layout overlap (at width 1 every chroma row is the
// same), so no picture is right. Such a frame is refused with a line and never acknowledged; the
// last picture stays. Even sizes, down to 2 x 2, are shown.
TEST_F(Viewer, Yuv420pOddSizesAreRefusedEvenSizesShown)
{
    Picture redOverBlue(2, 4);
    redOverBlue.fill([](uint32_t, uint32_t y) { return y < 2 ? 0xFF0000u : 0x0000FFu; });
    ASSERT_TRUE(show(FRAME_TYPE_YUV420P, FRAME_COMP_NONE, redOverBlue, nullptr, 1)) << childOutput(&viewer);
    ASSERT_TRUE(screenIs(redOverBlue, 12));

    struct Size {
        uint32_t w, h;
    } odd[] = {{1, 4}, {2, 3}, {3, 4}, {5, 5}};
    uint64_t counter = 2;
    for (const Size& sz : odd) {
        std::string what = std::to_string(sz.w) + "x" + std::to_string(sz.h);
        SCOPED_TRACE(what);
        // Red over blue again, as a producer that ignored the rule would write it: Y, then U and V
        // at the layout's offsets with rows (w+1)/2 samples long.
        size_t p = (size_t)sz.w * sz.h, cw = (sz.w + 1) / 2, ch = (sz.h + 1) / 2;
        std::vector<uint8_t> data(p + p / 4 + cw * ch, 0);
        for (uint32_t y = 0; y < sz.h; ++y)
            memset(&data[(size_t)y * sz.w], y < sz.h / 2 ? 81 : 41, sz.w);
        ProducerFormat f = {FRAME_TYPE_YUV420P, FRAME_COMP_NONE, sz.w, sz.h, sz.w};
        PLORATHeader h;
        producerHeader(&f, &h);  // refused: odd sizes
        ASSERT_TRUE(producerWriteRaw(&region, &h, data.data(), data.size(), counter));
        EXPECT_FALSE(producerWaitClient(&region, counter, 300, nullptr)) << "acknowledged";
        EXPECT_TRUE(screenIs(redOverBlue, 12));
        std::string line = "| frame refused: YUV420P needs an even width and height (type 3, " + what +
                           ", stride " + std::to_string(sz.w) + ")\n";
        EXPECT_NE(childOutput(&viewer).find(line), std::string::npos) << childOutput(&viewer);
        ++counter;
    }
    Picture bars(6, 2);
    bars.fill([](uint32_t x, uint32_t) { return x < 2 ? 0x00FF00u : x < 4 ? 0xFFFFFFu : 0x0000FFu; });
    ASSERT_TRUE(show(FRAME_TYPE_YUV420P, FRAME_COMP_BLACK_RLE, bars, nullptr, counter)) << childOutput(&viewer);
    EXPECT_TRUE(screenIs(bars, 12));
}

// Whoever may write the object (mode 0666: any local user) can cut it while the viewer maps it. The
// viewer then ends through its shutdown with one E line and status 1, not with SIGBUS: cut to nothing,
// its next look at the header touches a lost page; cut to one page, the pages it reads between frames
// are still there and the cut is found by the object's size. As root the object is cut by another
// user, as an attacker would.
TEST_F(Viewer, ObjectCutUnderTheViewerEndsWithOneLine)
{
    for (off_t cut : {(off_t)0, (off_t)4096}) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
        if (cut != 0) {
            // A viewer of its own on the object, grown back by the producer.
            ASSERT_TRUE(producerOpen(&region, name.c_str()));
            ASSERT_TRUE(childStart(&viewer, {PLORAT_BIN, "--shm", name, "--port", std::to_string(server.port)},
                                   {"DISPLAY=" + gX.display, "SDL_VIDEODRIVER=x11"}));
        }
        Picture a(64, 48);
        busyPattern(a, 12);
        ASSERT_TRUE(show(FRAME_TYPE_RGB, FRAME_COMP_NONE, a, nullptr, 1)) << childOutput(&viewer);
        producerClose(&region);  // this process must not touch the lost pages either

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(3);
            int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
            if (fd < 0)
                _exit(4);
            _exit(ftruncate(fd, cut) == 0 ? 0 : 5);
        }
        int cst = -1;
        ASSERT_EQ(waitpid(pid, &cst, 0), pid);
        ASSERT_TRUE(WIFEXITED(cst) && WEXITSTATUS(cst) == 0) << "the other user could not cut the object: " << cst;

        int st = -1;
        ASSERT_TRUE(childWait(&viewer, 10000, &st)) << childOutput(&viewer);
        std::string out = childOutput(&viewer);
        EXPECT_EQ(st, 1) << out;
        std::string line = "| the shared region shrank below 16 MiB under the viewer\n";
        size_t at = out.find(line);
        EXPECT_NE(at, std::string::npos) << out;
        if (at != std::string::npos) {
            EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "more than one line: " << out;
        }
        for (const char* report : {"AddressSanitizer", "runtime error:", "ThreadSanitizer"})
            EXPECT_EQ(out.find(report), std::string::npos) << out;
        childKill(&viewer);
    }
}

TEST_F(Viewer, Argb10RowsFollowTheStride)
{
    Picture pic(50, 20);
    busyPattern(pic, 9);
    // The producer fills the pixels between width and stride with magenta: none may show.
    ASSERT_TRUE(show(FRAME_TYPE_ARGB10, FRAME_COMP_NONE, pic, nullptr, 1, 64));
    EXPECT_TRUE(screenIs(pic));
}

TEST_F(Viewer, XorFramesCombineWithThePictureOnScreen)
{
    Picture a(64, 48), b(64, 48), c(64, 48);
    busyPattern(a, 1);
    busyPattern(b, 2);
    busyPattern(c, 3);

    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_NONE, a, nullptr, 1));
    EXPECT_TRUE(screenIs(a));
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_NONE, b, &a, 2));  // the delta a ^ b
    EXPECT_TRUE(screenIs(b));
    // A delta of all zeros, run-encoded: nothing but markers, and the picture stays.
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, b, &b, 3));
    EXPECT_TRUE(screenIs(b));
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, c, &b, 4));
    EXPECT_TRUE(screenIs(c));
    // The same delta twice in a row undoes itself.
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_NONE, a, &c, 5));
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_NONE, a, &c, 6));
    EXPECT_TRUE(screenIs(c));
    // Counter 1 again (the producer started over): drawn over a cleared picture.
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_NONE, b, nullptr, 1));
    EXPECT_TRUE(screenIs(b));
    // A frame of another type replaces the picture, with no logic operation left on.
    ASSERT_TRUE(show(FRAME_TYPE_RGB, FRAME_COMP_NONE, a, nullptr, 2));
    EXPECT_TRUE(screenIs(a));
    // And a delta after it combines with what is on screen.
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_NONE, b, &a, 3));
    EXPECT_TRUE(screenIs(b));
}

// A refused frame keeps the whole last picture: what the window shows, shown again when the window
// is exposed, and the XOR stream's picture, with which the next delta combines.
TEST_F(Viewer, RefusalKeepsTheXorPictureAndTheWindowIsRepaintedAfterIt)
{
    Picture a(64, 48), b(64, 48);
    busyPattern(a, 11);
    busyPattern(b, 12);
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_NONE, a, nullptr, 1));
    ASSERT_TRUE(screenIs(a));

    // Counter 2: a header that cannot be shown (stride above the width).
    PLORATHeader h{};
    memcpy(h.magic, PLORAT_MAGIC, PLORAT_MAGIC_LEN);
    h.version = 1;
    h.frameType = FRAME_TYPE_XOR;
    h.width = 64;
    h.height = 48;
    h.stride = 65;
    ASSERT_TRUE(producerWriteRaw(&region, &h, nullptr, 0, 2));
    EXPECT_FALSE(producerWaitClient(&region, 2, 300, nullptr)) << "the refused frame was acknowledged";
    EXPECT_TRUE(screenIs(a));

    // The window loses its content (unmapped and mapped again: an expose) and gets the picture back.
    Child x;
    int st = -1;
    ASSERT_TRUE(childStart(&x, {"/usr/bin/xdotool", "search", "--name", kTitle, "windowunmap", "--sync", "windowmap",
                                "--sync"},
                           {"DISPLAY=" + gX.display}));
    ASSERT_TRUE(childWait(&x, 20000, &st));
    ASSERT_EQ(st, 0) << childOutput(&x);
    EXPECT_TRUE(screenIs(a));

    // Counter 3: the delta from a to b combines with a.
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_NONE, b, &a, 3));
    EXPECT_TRUE(screenIs(b));
    // And a run-encoded delta after another refusal too.
    ASSERT_TRUE(producerWriteRaw(&region, &h, nullptr, 0, 4));
    EXPECT_FALSE(producerWaitClient(&region, 4, 300, nullptr));
    ASSERT_TRUE(show(FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, a, &b, 5));
    EXPECT_TRUE(screenIs(a));
}

TEST_F(Viewer, RunMarkersKeepTheBytesOfTheFrameBefore)
{
    Picture a(40, 30), b(40, 30), want(40, 30);
    busyPattern(a, 4);
    busyPattern(b, 5);
    // Black bands in b become runs: there the screen keeps a's pixels.
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x)
            if ((x / 5 + y / 3) % 2 == 0)
                memset(b.p.rgb + ((size_t)y * 40 + x) * 3, 0, 3);
    want.fill([&](uint32_t x, uint32_t y) { return b.rgb(x, y) ? b.rgb(x, y) : a.rgb(x, y); });
    ASSERT_TRUE(show(FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, a, nullptr, 1));
    ASSERT_TRUE(show(FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, b, nullptr, 2));
    EXPECT_TRUE(screenIs(want));
}

TEST_F(Viewer, WindowIsSizedAndCentredAtEachFormatChange)
{
    EXPECT_EQ(shot.x, (1920 - 100) / 2);
    EXPECT_EQ(shot.y, (1080 - 100) / 2);
    struct Size {
        uint32_t w, h;
    } sizes[] = {{640, 480}, {33, 17}, {1600, 900}};
    uint64_t counter = 1;
    for (const Size& sz : sizes) {
        Picture pic(sz.w, sz.h);
        busyPattern(pic, sz.h);
        ASSERT_TRUE(show(FRAME_TYPE_ARGB, FRAME_COMP_NONE, pic, nullptr, counter++));
        EXPECT_TRUE(eventually([&](WindowShot& s) {
            return s.width == (int)sz.w && s.height == (int)sz.h && s.x == (1920 - (int)sz.w) / 2 &&
                   s.y == (1080 - (int)sz.h) / 2;
        })) << "window at " << shot.x << "," << shot.y << " size " << shot.width << "x" << shot.height;
    }
}

TEST_F(Viewer, EveryFrameShownIsAcknowledged)
{
    Picture pic(320, 200);
    for (uint64_t n = 1; n <= 120; ++n) {
        producerDrawMoving(&pic.p, n);
        uint32_t type = (n / 30) % 2 ? FRAME_TYPE_RGB : FRAME_TYPE_ARGB;
        ASSERT_TRUE(show(type, n % 3 == 0 ? FRAME_COMP_BLACK_RLE : FRAME_COMP_NONE, pic, nullptr, n))
            << "frame " << n << " not acknowledged, clientFrame " << producerClientFrame(&region);
    }
    EXPECT_TRUE(screenIs(pic));
    EXPECT_EQ(childOutput(&viewer).find("dropped"), std::string::npos) << childOutput(&viewer);
}

TEST_F(Viewer, RefusedHeadersKeepTheLastPictureAndTheViewerAlive)
{
    Picture good(64, 48);
    busyPattern(good, 6);
    ASSERT_TRUE(show(FRAME_TYPE_RGB, FRAME_COMP_NONE, good, nullptr, 1));
    ASSERT_TRUE(screenIs(good));

    struct Bad {
        const char* what;
        uint32_t type, comp, w, h, s;
    } bad[] = {
        {"unknown type", 9, 0, 64, 48, 64},
        {"unknown encoding", FRAME_TYPE_RGB, 7, 64, 48, 64},
        {"wider than the region holds", FRAME_TYPE_ARGB, 0, 4096, 4096, 4096},
        {"32-bit wrap", FRAME_TYPE_ARGB10, 0, 0x40000001u, 0x40000020u, 0x20000010u},
        {"stride above width", FRAME_TYPE_RGB, 0, 64, 48, 65},
        {"width 0", FRAME_TYPE_ARGB, 0, 0, 48, 0},
        {"beyond the texture limit", FRAME_TYPE_YUV420P, 0, 100000, 2, 100000},
        {"run markers all the way", FRAME_TYPE_XOR, 1, 2000, 2000, 2000},
    };
    std::vector<uint8_t> zeros(PLORAT_DATA_MAX, 0);
    uint64_t counter = 2;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        ProducerFormat f = {b.type, b.comp, b.w, b.h, b.s};
        PLORATHeader h;
        producerHeader(&f, &h);  // refused by the viewer, or too much for its texture
        // Zero data: for the run-encoded case every item is a marker of length 0, to the region's end.
        ASSERT_TRUE(producerWriteRaw(&region, &h, zeros.data(), zeros.size(), counter));
        sleepMs(150);
        ASSERT_TRUE(childRunning(&viewer)) << childOutput(&viewer);
        if (b.type != FRAME_TYPE_XOR) {
            EXPECT_NE(producerClientFrame(&region), counter);
            EXPECT_TRUE(screenIs(good));
        }
        ++counter;
    }
    Picture next(80, 60);
    busyPattern(next, 7);
    ASSERT_TRUE(show(FRAME_TYPE_ARGB, FRAME_COMP_NONE, next, nullptr, counter));
    EXPECT_TRUE(screenIs(next));
}

TEST_F(Viewer, MagicClearedKeepsThePictureUntilItIsBack)
{
    Picture a(64, 48), b(64, 48);
    busyPattern(a, 8);
    busyPattern(b, 9);
    ASSERT_TRUE(show(FRAME_TYPE_ARGB, FRAME_COMP_NONE, a, nullptr, 1));
    region.hdr->magic[3] = 'X';
    // A new frame behind a broken magic is not taken.
    ASSERT_TRUE(producerWritePicture(&region, FRAME_TYPE_ARGB, 0, 0, &b.p, nullptr, nullptr, 2));
    region.hdr->magic[3] = 'X';
    EXPECT_FALSE(producerWaitClient(&region, 2, 300, nullptr));
    EXPECT_TRUE(screenIs(a));
    ASSERT_TRUE(show(FRAME_TYPE_ARGB, FRAME_COMP_NONE, b, nullptr, 3));
    EXPECT_TRUE(screenIs(b));
}

TEST_F(Viewer, CloseRequestEndsWithStatusZeroAndLeavesTheRegion)
{
    Picture a(64, 48);
    busyPattern(a, 10);
    ASSERT_TRUE(show(FRAME_TYPE_RGB, FRAME_COMP_NONE, a, nullptr, 7));
    ASSERT_TRUE(xserverRequestClose(gX.display, kTitle));
    int st = -1;
    ASSERT_TRUE(childWait(&viewer, 10000, &st)) << childOutput(&viewer);
    EXPECT_EQ(st, 0);
    // The object stays, with the last acknowledgement in it.
    struct stat sb;
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)PLORAT_REGION_SIZE);
    EXPECT_EQ(producerClientFrame(&region), 7u);
}

TEST_F(Viewer, SigintEndsWithStatusZero)
{
    childSignal(&viewer, SIGINT);
    int st = -1;
    ASSERT_TRUE(childWait(&viewer, 10000, &st)) << childOutput(&viewer);
    EXPECT_EQ(st, 0);
}

// Start-up failures, without a window test fixture.
TEST(ViewerStartup, NoDisplayReportsAndExitsOne)
{
    std::string name = uniqueName("plorat-nodisp");
    SpiceServer server;
    std::string why;
    ASSERT_TRUE(spiceServerStart(&server, "", &why)) << why;
    // With the X11 driver named, and with none named (SDL would fall back to drawing off screen).
    for (const char* driver : {"SDL_VIDEODRIVER=x11", "SDL_VIDEODRIVER="}) {
        Child c;
        ASSERT_TRUE(childStart(&c, {PLORAT_BIN, "--shm", name, "--port", std::to_string(server.port)},
                               {"DISPLAY=:59999", "WAYLAND_DISPLAY=", driver}));
        int st = -1;
        ASSERT_TRUE(childWait(&c, 20000, &st)) << driver;
        childKill(&c);
        EXPECT_EQ(st, 1);
        EXPECT_NE(childOutput(&c).find("| SDL_Init Failed"), std::string::npos) << childOutput(&c);
    }
    spiceServerStop(&server);
    struct stat sb;
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)PLORAT_REGION_SIZE);
    EXPECT_EQ(sb.st_mode & 0777, 0666u);
    producerRemove(name.c_str());
}

TEST(ViewerStartup, ObjectThatCannotBeOpenedReportsAndExitsOne)
{
    std::string name = uniqueName("plorat-dir");
    std::string path = "/dev/shm/" + name;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // What the system says for it, to compare with the viewer's line.
    errno = 0;
    int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_LT(fd, 0);
    std::string want = "| failed to open shared memory: " + std::to_string(errno) + " " + strerror(errno) + "\n";
    Child c;
    ASSERT_TRUE(childStart(&c, {PLORAT_BIN, "--shm", name}, {"DISPLAY=:59999", "SDL_VIDEODRIVER=x11"}));
    int st = -1;
    ASSERT_TRUE(childWait(&c, 20000, &st));
    rmdir(path.c_str());
    EXPECT_EQ(st, 1);
    EXPECT_NE(childOutput(&c).find(want), std::string::npos) << childOutput(&c);
    EXPECT_EQ(childOutput(&c).find("SDL_Init"), std::string::npos) << "went on after the failure";
}

TEST(ViewerStartup, ExistingObjectIsResizedTo16MiB)
{
    std::string name = uniqueName("plorat-size");
    std::string path = "/dev/shm/" + name;
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("short", f);
    fclose(f);
    Child c;
    ASSERT_TRUE(childStart(&c, {PLORAT_BIN, "--shm", name}, {"DISPLAY=:59999", "SDL_VIDEODRIVER=x11"}));
    int st = -1;
    ASSERT_TRUE(childWait(&c, 20000, &st));
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)PLORAT_REGION_SIZE);
    unlink(path.c_str());
}

// A VM whose memory-backend-file says 32M shares a 32 MiB object: the viewer uses its first 16 MiB
// and leaves it whole, so the other process that maps all of it keeps its memory.
TEST(ViewerStartup, LargerObjectIsUsedWhole)
{
    const size_t size = 2 * PLORAT_REGION_SIZE;
    std::string name = uniqueName("plorat-large");
    mode_t old = umask(0);
    int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    umask(old);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t* bytes = static_cast<uint8_t*>(map);
    memset(bytes + size - 4096, 0x5A, 4096);  // what the other process keeps at the object's end

    SpiceServer server;
    std::string why;
    ASSERT_TRUE(spiceServerStart(&server, "", &why)) << why;
    Child viewer;
    ASSERT_TRUE(childStart(&viewer, {PLORAT_BIN, "--shm", name, "--port", std::to_string(server.port)},
                           {"DISPLAY=" + gX.display, "SDL_VIDEODRIVER=x11"}));
    // Frames through the first 16 MiB, as the producer writes them.
    ProducerRegion r{bytes, reinterpret_cast<PLORATHeader*>(bytes), bytes + PLORAT_HEADER_SIZE};
    Picture pic(64, 48);
    busyPattern(pic, 13);
    ASSERT_TRUE(producerWritePicture(&r, FRAME_TYPE_RGB, 0, 0, &pic.p, nullptr, nullptr, 1));
    EXPECT_TRUE(producerWaitClient(&r, 1, 10000, nullptr)) << childOutput(&viewer);

    struct stat sb;
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)size) << "the object was cut";
    if (sb.st_size == (off_t)size) {
        bool kept = true;
        for (size_t i = size - 4096; i < size; ++i)
            kept = kept && bytes[i] == 0x5A;
        EXPECT_TRUE(kept);
    }
    EXPECT_EQ(childTerminate(&viewer, 10000), 0) << childOutput(&viewer);
    spiceServerStop(&server);
    munmap(map, size);
    close(fd);
    producerRemove(name.c_str());
}

// A display without GLX: SDL falls back to its software renderer, which reports no texture limit, and
// X sizes windows in 16 bits. Frames beyond what the window system and renderer hold used to end the
// viewer with BadValue (65536 wide or high) or show a window one pixel wide (65537). They are refused
// like any frame that does not fit; the picture stays and the next good frame is shown.
TEST(ViewerWithoutGlx, FramesBeyondTheWindowSystemAreRefused)
{
    XServer x;
    std::string why;
    ASSERT_TRUE(xserverStart(&x, &why, {"-extension", "GLX"})) << why;
    std::string name = uniqueName("plorat-noglx");
    ProducerRegion region{};
    ASSERT_TRUE(producerOpen(&region, name.c_str()));
    SpiceServer server;
    ASSERT_TRUE(spiceServerStart(&server, "", &why)) << why;
    Child viewer;
    ASSERT_TRUE(childStart(&viewer, {PLORAT_BIN, "--shm", name, "--port", std::to_string(server.port)},
                           {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11"}));

    auto screenIs = [&](const Picture& want) {
        long long end = nowMs() + 10000;
        std::string last = "no window";
        do {
            WindowShot s;
            if (xserverGrab(x.display, kTitle, &s)) {
                bool same = s.width == (int)want.p.width && s.height == (int)want.p.height;
                for (int py = 0; same && py < s.height; ++py)
                    for (int px = 0; same && px < s.width; ++px)
                        same = s.at(px, py) == want.rgb(px, py);
                if (same)
                    return ::testing::AssertionSuccess();
                last = "window " + std::to_string(s.width) + "x" + std::to_string(s.height) + " differs";
            }
            sleepMs(20);
        } while (nowMs() < end && childRunning(&viewer));
        return ::testing::AssertionFailure() << last << "\n" << childOutput(&viewer);
    };

    Picture good(64, 48);
    busyPattern(good, 14);
    ASSERT_TRUE(producerWritePicture(&region, FRAME_TYPE_RGB, 0, 0, &good.p, nullptr, nullptr, 1));
    ASSERT_TRUE(producerWaitClient(&region, 1, 10000, nullptr)) << childOutput(&viewer);
    ASSERT_TRUE(screenIs(good));
    EXPECT_NE(childOutput(&viewer).find("is not OpenGL"), std::string::npos)
        << "not the software renderer: " << childOutput(&viewer);

    struct Wide {
        uint32_t type, w, h;
    } wide[] = {
        {FRAME_TYPE_ARGB, 65536, 1},  {FRAME_TYPE_ARGB, 1, 65536},     {FRAME_TYPE_ARGB, 131072, 1},
        {FRAME_TYPE_ARGB, 65537, 1},  {FRAME_TYPE_RGB, 32768, 2},      {FRAME_TYPE_ARGB10, 16385, 1},
        {FRAME_TYPE_YUV420P, 2, 40000},
    };
    std::vector<uint8_t> noise(PLORAT_DATA_MAX);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = (uint8_t)(i * 131 + 7);
    uint64_t counter = 2;
    for (const Wide& w : wide) {
        std::string what = std::to_string(w.w) + "x" + std::to_string(w.h);
        SCOPED_TRACE("type " + std::to_string(w.type) + " " + what);
        ProducerFormat f = {w.type, FRAME_COMP_NONE, w.w, w.h, w.w};
        PLORATHeader h;
        producerHeader(&f, &h);  // beyond what the window system holds
        ASSERT_TRUE(producerWriteRaw(&region, &h, noise.data(), noise.size(), counter));
        EXPECT_FALSE(producerWaitClient(&region, counter, 300, nullptr)) << "shown";
        ASSERT_TRUE(childRunning(&viewer)) << childOutput(&viewer);
        EXPECT_TRUE(screenIs(good));
        std::string line = "| frame refused: width or height out of range (type " + std::to_string(w.type) + ", " +
                           what + ", stride " + std::to_string(w.w) + ")\n";
        EXPECT_NE(childOutput(&viewer).find(line), std::string::npos) << childOutput(&viewer);
        ++counter;
    }
    // The ceiling itself is shown.
    Picture edge(16384, 1);
    busyPattern(edge, 15);
    ASSERT_TRUE(producerWritePicture(&region, FRAME_TYPE_ARGB, 0, 0, &edge.p, nullptr, nullptr, counter));
    EXPECT_TRUE(producerWaitClient(&region, counter, 10000, nullptr)) << childOutput(&viewer);
    Picture next(80, 60);
    busyPattern(next, 16);
    ASSERT_TRUE(producerWritePicture(&region, FRAME_TYPE_ARGB, 0, 0, &next.p, nullptr, nullptr, ++counter));
    EXPECT_TRUE(producerWaitClient(&region, counter, 10000, nullptr)) << childOutput(&viewer);
    EXPECT_TRUE(screenIs(next));
    EXPECT_EQ(childTerminate(&viewer, 10000), 0) << childOutput(&viewer);
    EXPECT_EQ(childOutput(&viewer).find("BadValue"), std::string::npos) << childOutput(&viewer);

    spiceServerStop(&server);
    producerClose(&region);
    producerRemove(name.c_str());
    xserverStop(&x);
}

TEST(ViewerCommandLine, HelpUnknownOptionsAndBadNames)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* inOutput;
    } cases[] = {
        {{"--help"}, 0, "Usage:"},
        {{"--frobnicate"}, 2, "Usage:"},
        {{"--shm"}, 2, "Usage:"},
        {{"--shm", "a/b"}, 2, "must not contain '/'"},
        {{"--shm", ""}, 2, "empty"},
        {{"stray"}, 2, "unexpected argument"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> argv = {PLORAT_BIN};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        Child c;
        ASSERT_TRUE(childStart(&c, argv, {"DISPLAY=:59999"}));
        int st = -1;
        ASSERT_TRUE(childWait(&c, 10000, &st));
        EXPECT_EQ(st, k.status) << k.args[0];
        EXPECT_NE(childOutput(&c).find(k.inOutput), std::string::npos) << childOutput(&c);
    }
}

}  // namespace
