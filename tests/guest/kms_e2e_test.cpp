// The graphical guest end to end: under QEMU with the standard VGA card and its DRM driver, the KMS
// test client shows numbered frames by page flips; the producer reads the scanout into the ivshmem
// device, and the host takes every frame from the region with the viewer's own decoders. Every
// frame must be one the client drew, byte for byte; the still last one must be what QEMU's display
// shows (its screendump); and a still screen must bring no frames.
#include "guest_vm.h"  // the guest under QEMU
#include "kmsdemo.h"
#include "screen.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

constexpr uint32_t kFrames = 24;

std::vector<uint8_t> drawn(uint32_t n, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    uint8_t* p = rgb.data();
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++, p += 3) {
            uint32_t v = kmsDemoPixel(n, x, y, w, h);
            p[0] = (uint8_t)(v >> 16);
            p[1] = (uint8_t)(v >> 8);
            p[2] = (uint8_t)v;
        }
    return rgb;
}

// Where two pictures of the same size first differ, for messages.
std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t w)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) {
            size_t px = i / 3;
            return "pixel " + std::to_string(px % w) + "," + std::to_string(px / w) + " byte " +
                   std::to_string(i % 3) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
        }
    return "none";
}

class GuestKmsEndToEnd : public ::testing::TestWithParam<const char*> {
protected:
    GuestVm vm;
    ProducerRegion r = {};

    void SetUp() override
    {
        std::string why;
        std::string append = std::string("plorat.type=") + GetParam() +
                             " plorat.client=kmsdemo plorat.frames=" + std::to_string(kFrames) +
                             " plorat.hold=250";
        ASSERT_TRUE(guestBoot(&vm, GUEST_RUN, GUEST_IMAGE, append, &why, true)) << why;
        // QEMU made the region's object before its SPICE server listened.
        struct stat st;
        ASSERT_EQ(stat(("/dev/shm/" + vm.shm).c_str(), &st), 0);
        ASSERT_TRUE(producerOpen(&r, vm.shm.c_str()));
    }
    void TearDown() override
    {
        producerClose(&r);
        guestStop(&vm);
    }
    std::string context() { return "\nserial:\n" + guestSerial(&vm); }
};

TEST_P(GuestKmsEndToEnd, EveryFlippedFrameArrivesExactly)
{
    FakeViewer v;
    std::string why;
    const uint32_t w = 1024, h = 768;
    uint32_t last = 0, distinct = 0, shownFrames = 0;
    bool failed = false;
    std::vector<uint8_t> expect;

    // Until the client's last frame: the console's frames before its first one are passed over.
    long long end = nowMs() + 240000;
    while (nowMs() < end && last < kFrames && !failed) {
        if (!viewerShow(&v, &r, &why)) {
            ASSERT_TRUE(why.empty() || why == "no magic") << why << context();
            sleepMs(2);
            continue;
        }
        uint32_t n = 0;
        bool numbered = v.picture.size() == (size_t)w * h * 3 && kmsDemoNumber(v.picture.data(), w, h, &n) &&
                        n >= 1 && n <= kFrames;
        if (!numbered) {
            EXPECT_EQ(last, 0u) << "a frame without a number after frame " << last << context();
            failed = last != 0;
            continue;
        }
        shownFrames++;
        EXPECT_GE(n, last) << "frame " << n << " after frame " << last;
        if (n != last) {
            distinct++;
            expect = drawn(n, w, h);
        }
        if (v.picture != expect) {
            ADD_FAILURE() << "frame " << n << " is not what the client drew: first difference at "
                          << firstDifference(v.picture, expect, w) << context();
            failed = true;
        }
        last = n;
    }
    ASSERT_FALSE(failed);
    ASSERT_EQ(last, kFrames) << "the client's last frame never arrived" << context();
    ASSERT_TRUE(guestSerialSaw(&vm, "kmsdemo: showed", 10000)) << context();
    // Page flips are followed: most of the client's frames arrive (each is on the screen for 250 ms
    // and the producer looks 30 times a second).
    EXPECT_GE(distinct, kFrames / 2) << "frames seen: " << distinct;
    RecordProperty("distinct_frames", (int)distinct);
    printf("%u of the client's %u frames arrived (%u frames shown)\n", distinct, kFrames, shownFrames);

    // Still: after the last frame has settled (XOR streams send one key frame after a still spell),
    // no frame comes, and the picture is QEMU's own.
    long long settle = nowMs() + 1500;
    while (nowMs() < settle) {
        if (viewerShow(&v, &r, &why)) {
            EXPECT_EQ(v.picture, expect) << "a frame while still is not the last picture";
        }
        sleepMs(5);
    }
    uint32_t whileStill = 0;
    long long still = nowMs() + 2500;
    while (nowMs() < still) {
        if (viewerShow(&v, &r, &why))
            whileStill++;
        sleepMs(5);
    }
    EXPECT_EQ(whileStill, 0u) << "frames while the screen was still";

    std::vector<uint8_t> dump;
    uint32_t dw = 0, dh = 0;
    ASSERT_TRUE(guestScreendump(&vm, &dump, &dw, &dh, &why)) << why << context();
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    EXPECT_TRUE(dump == v.picture) << "the viewer's picture is not QEMU's screendump: first difference at "
                                   << firstDifference(v.picture, dump, w);
}

INSTANTIATE_TEST_SUITE_P(FrameTypes, GuestKmsEndToEnd, ::testing::Values("rgb", "xor"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
