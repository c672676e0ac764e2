// A hostile guest: headers whose products wrap 32 bits, zero and maximal fields, every frame type with
// every encoding, run markers that run past the buffer or the region, a header rewritten while frames
// are shown. Each case is refused or drawn within bounds, the last good picture stays, and the viewer
// goes on to show the next good frame.
//
// The table runs twice: through the render pass and the real presenters, drawing with SDL's software
// renderer into a surface, over a region that has an inaccessible page on either side (a read past it
// faults; under AddressSanitizer every buffer is checked as well); and against the real viewer under
// Xvfb, whose window is read back.
#include "guarded_region.h"
#include "pass.h"
#include "present.h"
#include "qemu.h"
#include "state.h"
#include "viewer.h"
#include "xserver_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

// ---- the cases ----

enum DataKind {
    DATA_NOISE,          // pseudo-random bytes over the whole data area
    DATA_ZEROS,          // all zero: as run-encoded data, markers of length 0 up to the region's end
    DATA_RUN_MAX,        // markers of 65,535 groups, then zeros
    DATA_LITERAL_EMPTY,  // a literal and a marker of length 0, again and again, to the region's end
    DATA_LITERAL_AT_END, // zeros, and a literal in the last bytes of the region
};

enum Outcome { REFUSED, SHOWN };

struct GuestCase {
    std::string what;
    uint32_t type, comp, width, height, stride;
    DataKind data;
    Outcome want;
};

// The row distance of an ARGB10 frame of 1 x 2 whose second row ends on the region's last byte.
const uint32_t kArgb10LastStride = (uint32_t)((PLORAT_DATA_MAX - 4) / 4);

std::vector<GuestCase> guestCases()
{
    const uint32_t T = 16384;  // beyond this the renderer makes no texture
    std::vector<GuestCase> c = {
        // Products that wrap 32 bits: cut to 32 bits each of these would seem to fit.
        {"ARGB10 1x2 with a row distance of 2^30 pixels (4 GiB + 4 bytes, 4 in 32 bits)", FRAME_TYPE_ARGB10, 0, 1, 2,
         0x40000000u, DATA_NOISE, REFUSED},
        {"ARGB 0x40000001 x 4 (s*h*4 is 16 in 32 bits)", FRAME_TYPE_ARGB, 0, 0x40000001u, 4, 0x40000001u, DATA_NOISE,
         REFUSED},
        {"RGB 0x55555556 x 3 (s*h*3 is 2 in 32 bits)", FRAME_TYPE_RGB, 1, 0x55555556u, 3, 0x55555556u, DATA_NOISE,
         REFUSED},
        {"YUV420P 65536 x 65536 (w*h is 0 in 32 bits)", FRAME_TYPE_YUV420P, 0, 0x10000, 0x10000, 0x10000, DATA_NOISE,
         REFUSED},
        // Zero and maximal fields.
        {"every field 0", 0, 0, 0, 0, 0, DATA_ZEROS, REFUSED},
        {"width 0", FRAME_TYPE_RGB, 0, 0, 30, 0, DATA_NOISE, REFUSED},
        {"height 0", FRAME_TYPE_ARGB, 1, 40, 0, 40, DATA_NOISE, REFUSED},
        {"stride 0", FRAME_TYPE_ARGB10, 0, 40, 30, 0, DATA_NOISE, REFUSED},
        {"every field 0xFFFFFFFF", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, DATA_NOISE, REFUSED},
        {"XOR run-encoded of 0xFFFFFFFF x 0xFFFFFFFF", FRAME_TYPE_XOR, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
         DATA_ZEROS, REFUSED},
        {"type with the highest bit set", 0x80000002u, 0, 40, 30, 40, DATA_NOISE, REFUSED},
        {"type 6", FRAME_TYPE_MAX, 0, 40, 30, 40, DATA_NOISE, REFUSED},
        {"width one beyond the texture limit", FRAME_TYPE_RGB, 0, T + 1, 1, T + 1, DATA_NOISE, REFUSED},
        {"1 x 1", FRAME_TYPE_RGB, 0, 1, 1, 1, DATA_NOISE, SHOWN},
        {"stride above the width for RGB", FRAME_TYPE_RGB, 0, 40, 30, 41, DATA_NOISE, REFUSED},
        {"stride above the width for XOR, run-encoded", FRAME_TYPE_XOR, 1, 40, 30, 64, DATA_ZEROS, REFUSED},
        {"stride below the width for ARGB10", FRAME_TYPE_ARGB10, 0, 40, 30, 39, DATA_NOISE, REFUSED},
        // The region's end, exactly and one step beyond.
        {"ARGB 2048 x 2047 fits", FRAME_TYPE_ARGB, 0, 2048, 2047, 2048, DATA_NOISE, SHOWN},
        {"ARGB 2048 x 2048 needs 72 bytes more than the region holds", FRAME_TYPE_ARGB, 0, 2048, 2048, 2048,
         DATA_NOISE, REFUSED},
        {"ARGB10 1 x 2 whose second row ends on the region's last byte", FRAME_TYPE_ARGB10, 0, 1, 2, kArgb10LastStride,
         DATA_NOISE, SHOWN},
        {"ARGB10 1 x 2 whose second row ends 4 bytes past the region", FRAME_TYPE_ARGB10, 0, 1, 2,
         kArgb10LastStride + 1, DATA_NOISE, REFUSED},
        {"YUV420P 4096 x 2730 fits", FRAME_TYPE_YUV420P, 0, 4096, 2730, 4096, DATA_NOISE, SHOWN},
        {"YUV420P 4096 x 2732 does not", FRAME_TYPE_YUV420P, 1, 4096, 2732, 4096, DATA_NOISE, REFUSED},
        // Run markers that run past the buffer or the region.
        {"markers of 65,535 groups, far past the buffer", FRAME_TYPE_RGB, 1, 40, 30, 40, DATA_RUN_MAX, SHOWN},
        {"XOR 2000 x 2000 of markers of length 0 up to the region's end", FRAME_TYPE_XOR, 1, 2000, 2000, 2000,
         DATA_ZEROS, SHOWN},
        {"ARGB 2048 x 2047 of literals and empty markers until the region ends", FRAME_TYPE_ARGB, 1, 2048, 2047, 2048,
         DATA_LITERAL_EMPTY, SHOWN},
        {"RGB 2000 x 2000 whose only literal is in the region's last bytes", FRAME_TYPE_RGB, 1, 2000, 2000, 2000,
         DATA_LITERAL_AT_END, SHOWN},
        {"ARGB 1 x 1 run-encoded: one group and a byte left over", FRAME_TYPE_ARGB, 1, 1, 1, 1, DATA_NOISE, SHOWN},
    };
    // The numbers for every type and encoding: a wrapped product is no way past the checks.
    for (uint32_t type = FRAME_TYPE_ARGB; type < FRAME_TYPE_MAX; ++type)
        for (uint32_t comp : {0u, 1u})
            c.push_back({"type " + std::to_string(type) + " encoding " + std::to_string(comp) +
                             ": stride 0x20000010, height 0x40000020, width 0x40000001",
                         type, comp, 0x40000001u, 0x40000020u, 0x20000010u, DATA_NOISE, REFUSED});
    // Every frame type with every encoding, known or not, over data that is noise.
    for (uint32_t type = FRAME_TYPE_ARGB; type < FRAME_TYPE_MAX; ++type)
        for (uint32_t comp : {0u, 1u, 2u, 0xFFFFFFFFu})
            c.push_back({"type " + std::to_string(type) + " encoding " + std::to_string(comp) + " over noise", type,
                         comp, 34, 18, type == FRAME_TYPE_ARGB10 ? 41u : 34u, DATA_NOISE,
                         comp < FRAME_COMP_MAX ? SHOWN : REFUSED});
    return c;
}

void fillData(uint8_t* data, DataKind kind, uint32_t seed)
{
    switch (kind) {
    case DATA_NOISE: {
        std::mt19937 rng(seed);
        for (size_t i = 0; i + 4 <= PLORAT_DATA_MAX; i += 4) {
            uint32_t v = rng();
            memcpy(data + i, &v, 4);
        }
        break;
    }
    case DATA_ZEROS:
        memset(data, 0, PLORAT_DATA_MAX);
        break;
    case DATA_RUN_MAX:
        memset(data, 0, PLORAT_DATA_MAX);
        for (size_t i = 0; i + 5 <= 5000; i += 5)
            data[i + 3] = data[i + 4] = 0xFF;
        break;
    case DATA_LITERAL_EMPTY: {
        const uint8_t item[8] = {0x11, 0x22, 0x33, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < PLORAT_DATA_MAX; ++i)
            data[i] = item[i % 8];
        break;
    }
    case DATA_LITERAL_AT_END:
        // The data area is 16,777,144 bytes, 4 more than a multiple of 5: the markers of length 0 end
        // 4 bytes before it, where a literal of 3 bytes starts and 1 byte is left.
        memset(data, 0, PLORAT_DATA_MAX);
        data[PLORAT_DATA_MAX - 4] = 0x44;
        data[PLORAT_DATA_MAX - 1] = 0x55;
        break;
    }
}

PLORATHeader headerOf(const GuestCase& g)
{
    ProducerFormat f = {g.type, g.comp, g.width, g.height, g.stride};
    PLORATHeader h;
    producerHeader(&f, &h);  // the table holds headers the viewer refuses, too
    return h;
}

// ---- the render pass and the presenters, drawing into a surface ----

const uint32_t kMaxTexture = 16384;

class SoftwareScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(guardedRegionMap(&gMapping, PLORAT_REGION_SIZE));
        gRegion = gMapping.bytes;
        resetState();
        state.shm = (PLORATHeader*)gRegion;
        gSurface = SDL_CreateRGBSurfaceWithFormat(0, 64, 48, 32, SDL_PIXELFORMAT_ARGB8888);
        ASSERT_NE(gSurface, nullptr) << SDL_GetError();
        state.renderer = SDL_CreateSoftwareRenderer(gSurface);
        ASSERT_NE(state.renderer, nullptr) << SDL_GetError();
        ASSERT_TRUE(startCopyThreads());
    }

    static void TearDownTestSuite()
    {
        screenRelease();
        stopCopyThreads();
        if (state.renderer)
            SDL_DestroyRenderer(state.renderer);
        state.renderer = nullptr;
        if (gSurface)
            SDL_FreeSurface(gSurface);
        gSurface = nullptr;
        guardedRegionUnmap(&gMapping);
    }

    void SetUp() override
    {
        memset(gRegion, 0, PLORAT_HEADER_SIZE);
        screen = Screen{};
        renderLoopInit(&loop);
        ops.ctx = this;
        ops.maxWidth = kMaxTexture;
        ops.maxHeight = kMaxTexture;
        ops.rebuild = [](void*, const PLORATHeader& h) { return screenRebuild(h); };
        ops.drop = [](void*) { screenDrop(); };
        ops.present = [](void* ctx, const PLORATHeader& h, const uint8_t* d) {
            static_cast<SoftwareScreen*>(ctx)->presented++;
            screenPresent(h, d);
        };
    }

    void TearDown() override { screenRelease(); }

    PLORATHeader* live() { return (PLORATHeader*)gRegion; }
    uint8_t* data() { return gRegion + PLORAT_HEADER_SIZE; }

    // The guest's order: data, header fields, then the counter.
    void commit(const PLORATHeader& fields, uint64_t counter)
    {
        PLORATHeader h = fields;
        h.frames = live()->frames;
        h.clientFrame = live()->clientFrame;
        memcpy(live(), &h, sizeof h);
        publishFrames(live(), counter);
    }

    void commitGood(uint64_t counter)
    {
        size_t len = 0;
        ASSERT_TRUE(producerConvert(FRAME_TYPE_RGB, &good.p, nullptr, 0, data(), PLORAT_DATA_MAX, &len));
        ProducerFormat f = {FRAME_TYPE_RGB, FRAME_COMP_NONE, good.p.width, good.p.height, good.p.width};
        PLORATHeader h;
        ASSERT_EQ(producerHeader(&f, &h), FRAME_OK);
        commit(h, counter);
    }

    PassResult pass()
    {
        testing::internal::CaptureStderr();
        PassResult r = renderPass(&loop, live(), ops);
        lastLines = testing::internal::GetCapturedStderr();
        return r;
    }

    std::vector<uint8_t> surfacePixels() const
    {
        const uint8_t* px = static_cast<const uint8_t*>(gSurface->pixels);
        return std::vector<uint8_t>(px, px + (size_t)gSurface->pitch * gSurface->h);
    }

    static GuardedRegion gMapping;
    static uint8_t* gRegion;
    static SDL_Surface* gSurface;
    RenderLoopState loop;
    PassOps ops{};
    int presented = 0;
    std::string lastLines;
    Picture good{40, 30, 77};
};

GuardedRegion SoftwareScreen::gMapping;
uint8_t* SoftwareScreen::gRegion;
SDL_Surface* SoftwareScreen::gSurface;

TEST_F(SoftwareScreen, HostileGuestTable)
{
    std::vector<GuestCase> cases = guestCases();
    uint64_t counter = 1;
    int refused = 0, shown = 0;
    for (const GuestCase& g : cases) {
        SCOPED_TRACE(g.what);
        commitGood(counter);
        ASSERT_EQ(pass(), PASS_SHOWN) << lastLines;
        std::vector<uint8_t> picture = surfacePixels();
        presented = 0;

        fillData(data(), g.data, (uint32_t)counter);
        commit(headerOf(g), ++counter);
        PassResult first = pass();
        PassResult second = pass();
        if (g.want == REFUSED) {
            ++refused;
            EXPECT_EQ(first, PASS_REFUSED) << lastLines;
            EXPECT_EQ(second, PASS_UNCHANGED) << "a refused frame is not tried again";
            EXPECT_EQ(presented, 0);
            EXPECT_EQ(live()->clientFrame, counter - 1) << "refused, yet acknowledged";
            EXPECT_TRUE(surfacePixels() == picture) << "the last good picture was not kept";
        } else {
            ++shown;
            EXPECT_EQ(first, PASS_SHOWN) << lastLines;
            EXPECT_EQ(second, PASS_UNCHANGED);
            EXPECT_EQ(presented, 1);
            EXPECT_EQ(live()->clientFrame, counter);
        }
        // And the next good frame is shown as before.
        commitGood(++counter);
        EXPECT_EQ(pass(), PASS_SHOWN) << lastLines;
        EXPECT_TRUE(surfacePixels() == picture) << "the good frame after the case looks different";
        ++counter;
    }
    printf("hostile-guest table: %zu cases through the render pass, %d refused, %d drawn within bounds\n",
           cases.size(), refused, shown);
}

// Another thread rewrites the live header (the guest's producer, which keeps no rule) while the render
// pass takes its copy and the presenters draw: whatever a pass copies is refused or drawn in bounds.
TEST_F(SoftwareScreen, HeaderRewrittenWhileFramesAreShown)
{
    fillData(data(), DATA_NOISE, 5);
    std::vector<GuestCase> cases = guestCases();
    std::atomic<bool> stop{false};
    std::atomic<long> rewrites{0};
    std::thread guest([&] {
        std::mt19937 rng(11);
        PLORATHeader* h = live();
        while (!stop) {
            const GuestCase& g = cases[rng() % cases.size()];
            // Field by field, as a producer in another process would: the pass may copy any mixture.
            std::atomic_ref<uint32_t>(h->frameType).store(g.type, std::memory_order_relaxed);
            std::atomic_ref<uint32_t>(h->compType).store(g.comp, std::memory_order_relaxed);
            std::atomic_ref<uint32_t>(h->width).store(g.width, std::memory_order_relaxed);
            std::atomic_ref<uint32_t>(h->height).store(g.height, std::memory_order_relaxed);
            std::atomic_ref<uint32_t>(h->stride).store(g.stride, std::memory_order_relaxed);
            std::atomic_ref<uint64_t>(h->frames).fetch_add(1, std::memory_order_release);
            rewrites++;
            std::this_thread::yield();
        }
    });
    PLORATHeader start = headerOf(cases[0]);
    commit(start, 1);
    int results[4] = {};
    for (int i = 0; i < 3000; ++i)
        results[pass()]++;
    stop = true;
    guest.join();
    printf("header rewritten %ld times during 3000 passes: %d shown, %d refused, %d unchanged\n", rewrites.load(),
           results[PASS_SHOWN], results[PASS_REFUSED], results[PASS_UNCHANGED]);
    EXPECT_GT(results[PASS_SHOWN] + results[PASS_REFUSED], 0);

    uint64_t next = live()->frames + 1;
    commitGood(next);
    EXPECT_EQ(pass(), PASS_SHOWN) << lastLines;
    EXPECT_EQ(live()->clientFrame, next);
}

// ---- the same table against the real viewer ----

// Only the tests against the real viewer start the X server.
const bool gXOnDemand = xserverOnDemand();

class OnScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_FALSE(xDisplay().empty());
        ASSERT_TRUE(spiceServerStart(&server, "", &why)) << why;
        // AddressSanitizer keeps freed memory aside (256 MiB by default); a small quarantine keeps
        // that from looking like growth in the memory soak.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        ASSERT_TRUE(viewerStart(&viewer, gX.display, server.port,
                                {"ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16"}));
    }
    void TearDown() override
    {
        // Ends as the user would end it, with status 0 and no sanitizer's report.
        EXPECT_EQ(childTerminate(&viewer.proc, 15000), 0);
        std::string out = childOutput(&viewer.proc);
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(out.find(report), std::string::npos) << out;
        viewerStop(&viewer);
        spiceServerStop(&server);
    }
    SpiceServer server;
    ViewerRun viewer;
};

TEST_F(OnScreen, HostileGuestTable)
{
    std::vector<GuestCase> cases = guestCases();
    Picture good(40, 30, 77);
    uint64_t counter = 1;
    int refused = 0, shown = 0;
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, good, counter)) << childOutput(&viewer.proc);
    for (const GuestCase& g : cases) {
        SCOPED_TRACE(g.what);
        PLORATHeader h = headerOf(g);
        fillData(viewer.region.data, g.data, (uint32_t)counter);
        ASSERT_TRUE(producerWriteRaw(&viewer.region, &h, viewer.region.data, PLORAT_DATA_MAX, ++counter));
        if (g.want == SHOWN) {
            ++shown;
            EXPECT_TRUE(producerWaitClient(&viewer.region, counter, 10000, nullptr))
                << "not shown; clientFrame " << producerClientFrame(&viewer.region);
        } else {
            ++refused;
            EXPECT_FALSE(producerWaitClient(&viewer.region, counter, 200, nullptr)) << "a refused frame was shown";
            std::string why;
            EXPECT_TRUE(viewerShows(&viewer, good, &why)) << "the last good picture was not kept: " << why;
        }
        ASSERT_TRUE(childRunning(&viewer.proc)) << childOutput(&viewer.proc);
        ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, good, ++counter))
            << childOutput(&viewer.proc);
    }
    std::string why;
    EXPECT_TRUE(viewerShows(&viewer, good, &why)) << why;
    printf("hostile-guest table: %zu cases against the viewer, %d refused, %d drawn within bounds\n", cases.size(),
           refused, shown);
}

// A guest that sends every frame at a size not seen before, of every type, plain and run-encoded,
// some as wide as the texture limit: the viewer's resident memory stays where it was once the first
// frames were shown (memory that a texture or picture of an earlier size held is given back).
TEST_F(OnScreen, FramesOfEverNewSizesKeepMemoryBounded)
{
    const uint32_t types[] = {FRAME_TYPE_XOR, FRAME_TYPE_ARGB, FRAME_TYPE_RGB, FRAME_TYPE_YUV420P, FRAME_TYPE_ARGB10};
    // No zero byte anywhere: run-encoded data is all literals, and every frame draws something.
    memset(viewer.region.data, 0x5A, PLORAT_DATA_MAX);
    const int frames = 1000, firstAt = 50;
    long firstKiB = 0, peakKiB = 0;
    long long began = nowMs();
    for (int i = 0; i < frames; ++i) {
        PLORATHeader h{};
        memcpy(h.magic, PLORAT_MAGIC, PLORAT_MAGIC_LEN);
        h.version = 1;
        h.frameType = types[i % 5];
        h.compType = (i / 5) % 2 ? FRAME_COMP_BLACK_RLE : FRAME_COMP_NONE;
        if (i % 20 == 0) {
            // As wide as the texture limit allows, each a little narrower than the one before.
            h.width = kMaxTexture - (uint32_t)i;
            h.height = 120 + (uint32_t)(i % 40);
        } else {
            h.width = 40 + (uint32_t)i;
            h.height = 30 + (uint32_t)(i * 7 % 400);
        }
        if (h.frameType == FRAME_TYPE_YUV420P) {
            h.width &= ~1u;
            h.height &= ~1u;
        }
        h.stride = h.width;
        uint64_t counter = (uint64_t)i + 1;
        ASSERT_TRUE(producerWriteRaw(&viewer.region, &h, nullptr, 0, counter));
        ASSERT_TRUE(producerWaitClient(&viewer.region, counter, 20000, nullptr))
            << "frame " << counter << " (type " << h.frameType << ", " << h.width << "x" << h.height
            << ") not shown\n" << childOutput(&viewer.proc);
        long kib = residentKiB(viewer.proc.pid);
        peakKiB = std::max(peakKiB, kib);
        if (i + 1 == firstAt)
            firstKiB = kib;
        // Growth without bound ends the test at once, before it takes the machine's memory.
        ASSERT_TRUE(i < firstAt || kib <= firstKiB + 256 * 1024)
            << "resident memory grew from " << firstKiB << " to " << kib << " KiB by frame " << counter;
    }
    long endKiB = residentKiB(viewer.proc.pid);
    printf("memory soak: %d frames of distinct sizes (the widest %u pixels) in %lld ms; resident memory %ld KiB "
           "after %d frames, %ld KiB at the end (%+ld KiB), peak %ld KiB\n",
           frames, kMaxTexture, nowMs() - began, firstKiB, firstAt, endKiB, endKiB - firstKiB, peakKiB);
    EXPECT_LE(endKiB, firstKiB + 64 * 1024) << "resident memory grew from " << firstKiB << " to " << endKiB << " KiB";
}

// The guest rewrites its header field by field, with no order and no counter discipline, while the
// viewer shows frames; afterwards a good frame is shown as usual.
TEST_F(OnScreen, HeaderRewrittenWhileFramesAreShown)
{
    Picture good(40, 30, 78);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, good, 1));
    fillData(viewer.region.data, DATA_NOISE, 3);
    std::vector<GuestCase> cases = guestCases();
    std::mt19937 rng(5);
    PLORATHeader* h = viewer.region.hdr;
    long long end = nowMs() + 3000;
    long rewrites = 0;
    while (nowMs() < end) {
        const GuestCase& g = cases[rng() % cases.size()];
        h->frameType = g.type;
        h->compType = g.comp;
        h->width = g.width;
        h->height = g.height;
        h->stride = g.stride;
        publishFrames(h, h->frames + 1);
        ++rewrites;
        if (rewrites % 64 == 0)
            usleep(200);
    }
    ASSERT_TRUE(childRunning(&viewer.proc)) << childOutput(&viewer.proc);
    uint64_t next = h->frames + 1;
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, good, next)) << childOutput(&viewer.proc);
    std::string why;
    EXPECT_TRUE(viewerShows(&viewer, good, &why)) << why;
    printf("header rewritten %ld times in 3 s while the viewer showed frames\n", rewrites);
}

}  // namespace
