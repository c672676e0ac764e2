// The render loop's decisions over a region in memory, with the window side recorded instead of drawn.
#include "pass.h"

#include "diag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

struct Recorder {
    std::string log;
    bool failRebuild = false;
    PLORATHeader* live = nullptr;
    bool scribbleOnPresent = false;  // the guest rewrites the header while the frame is drawn
    std::vector<PLORATHeader> presented;
};

bool recRebuild(void* ctx, const PLORATHeader& hdr)
{
    auto* r = static_cast<Recorder*>(ctx);
    r->log += "rebuild " + std::to_string(hdr.frameType) + " " + std::to_string(hdr.width) + "x" +
              std::to_string(hdr.height) + ";";
    return !r->failRebuild;
}

void recDrop(void* ctx)
{
    static_cast<Recorder*>(ctx)->log += "drop;";
}

void recPresent(void* ctx, const PLORATHeader& hdr, const uint8_t*)
{
    auto* r = static_cast<Recorder*>(ctx);
    if (r->scribbleOnPresent) {
        r->live->stride = 0x40000000u;
        r->live->height = 0xFFFFFFFFu;
    }
    r->presented.push_back(hdr);
    r->log += "present " + std::to_string(hdr.frames) + ";";
}

class RenderPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        region.assign(4096 / 8, 0);
        live = reinterpret_cast<PLORATHeader*>(region.data());
        rec.live = live;
        ops.ctx = &rec;
        ops.maxWidth = 8192;
        ops.maxHeight = 8192;
        ops.rebuild = recRebuild;
        ops.drop = recDrop;
        ops.present = recPresent;
        renderLoopInit(&loop);
    }

    void write(uint32_t type, uint32_t comp, uint32_t w, uint32_t h, uint32_t s, uint64_t frames,
               uint32_t version = 1)
    {
        memcpy(live->magic, PLORAT_MAGIC, PLORAT_MAGIC_LEN);
        live->version = version;
        live->frameType = type;
        live->compType = comp;
        live->width = w;
        live->height = h;
        live->stride = s;
        live->frames = frames;
    }

    // One pass; returns the result and what the window side was asked to do, and clears the record.
    std::string pass(PassResult* result = nullptr)
    {
        rec.log.clear();
        testing::internal::CaptureStderr();
        PassResult r = renderPass(&loop, live, ops);
        std::string err = testing::internal::GetCapturedStderr();
        if (result)
            *result = r;
        static const char* names[] = {"no-magic", "unchanged", "refused", "shown"};
        std::string out = std::string(names[r]) + ":" + rec.log;
        size_t at = err.find("| ");
        if (at != std::string::npos)
            out += " [" + err.substr(at + 2, err.find('\n', at) - at - 2) + "]";
        return out;
    }

    std::vector<uint64_t> region;
    PLORATHeader* live = nullptr;
    Recorder rec;
    PassOps ops{};
    RenderLoopState loop;
};

TEST_F(RenderPass, NothingHappensWithoutTheMagic)
{
    EXPECT_EQ(pass(), "no-magic:");
    write(FRAME_TYPE_RGB, 0, 8, 8, 8, 1);
    live->magic[16] = '!';
    EXPECT_EQ(pass(), "no-magic:");
    EXPECT_EQ(live->clientFrame, 0u);
}

TEST_F(RenderPass, FirstFrameWhateverItsCounterThenByCounter)
{
    write(FRAME_TYPE_RGB, 0, 8, 8, 8, 0);
    EXPECT_EQ(pass(), "shown:rebuild 2 8x8;present 0;");
    EXPECT_EQ(pass(), "unchanged:");
    live->frames = 1;
    EXPECT_EQ(pass(), "shown:present 1;");
    EXPECT_EQ(live->clientFrame, 1u);
    live->frames = 4;
    EXPECT_EQ(pass(), "shown:present 4; [dropped 2]");
    EXPECT_EQ(live->clientFrame, 4u);
}

TEST_F(RenderPass, ViewerJoiningLateReportsWhatItMissed)
{
    write(FRAME_TYPE_ARGB, 0, 16, 16, 16, 5);
    EXPECT_EQ(pass(), "shown:rebuild 1 16x16;present 5; [dropped 4]");
}

TEST_F(RenderPass, FirstFrameAtCounterOneReportsNothing)
{
    write(FRAME_TYPE_ARGB, 0, 16, 16, 16, 1);
    EXPECT_EQ(pass(), "shown:rebuild 1 16x16;present 1;");
}

TEST_F(RenderPass, CounterGoingDownIsANewFrame)
{
    write(FRAME_TYPE_RGB, 0, 8, 8, 8, 100);
    pass();
    live->frames = 1;
    EXPECT_EQ(pass(), "shown:present 1;");
    EXPECT_EQ(live->clientFrame, 1u);
}

TEST_F(RenderPass, WhatCountsAsAFormatChange)
{
    write(FRAME_TYPE_ARGB10, 0, 8, 8, 8, 1);
    pass();
    struct Step {
        const char* what;
        void (*change)(PLORATHeader*);
        const char* want;
    } steps[] = {
        {"stride alone", [](PLORATHeader* h) { h->stride = 12; }, "shown:present 2;"},
        {"dataLen alone", [](PLORATHeader* h) { h->dataLen = 77; }, "shown:present 3;"},
        {"version alone", [](PLORATHeader* h) { h->version = 2; }, "shown:rebuild 4 8x8;present 4;"},
        {"encoding", [](PLORATHeader* h) { h->compType = 1; }, "shown:rebuild 4 8x8;present 5;"},
        {"type at the same size", [](PLORATHeader* h) { h->frameType = FRAME_TYPE_RGB; h->stride = 8; },
         "shown:rebuild 2 8x8;present 6;"},
        {"size", [](PLORATHeader* h) { h->width = h->stride = 9; }, "shown:rebuild 2 9x8;present 7;"},
    };
    for (const Step& s : steps) {
        s.change(live);
        live->frames += 1;
        EXPECT_EQ(pass(), s.want) << s.what;
    }
}

TEST_F(RenderPass, UnknownTypeDropsTheTextureUntilAUsableFormat)
{
    write(FRAME_TYPE_RGB, 0, 8, 8, 8, 1);
    pass();
    live->frameType = 9;
    live->frames = 2;
    EXPECT_EQ(pass(), "refused:drop;");  // not reported: simply not shown
    EXPECT_EQ(live->clientFrame, 1u);
    EXPECT_EQ(pass(), "unchanged:");     // the same refused frame is not taken again
    live->frameType = FRAME_TYPE_RGB;    // the format shown before: still rebuilt
    live->frames = 3;
    EXPECT_EQ(pass(), "shown:rebuild 2 8x8;present 3; [dropped 1]");
}

TEST_F(RenderPass, UnknownEncodingIsRefusedForEveryType)
{
    for (uint32_t type : {FRAME_TYPE_ARGB, FRAME_TYPE_YUV420P, FRAME_TYPE_ARGB10}) {
        write(type, FRAME_COMP_MAX, 8, 8, 8, type);
        EXPECT_EQ(pass(), "refused:drop;") << type;
    }
}

TEST_F(RenderPass, FramesThatDoNotFitAreRefusedAndReportedOnce)
{
    write(FRAME_TYPE_ARGB, 0, 4096, 4096, 4096, 1);
    EXPECT_EQ(pass(), "refused:drop; [frame refused: frame data runs past the region (type 1, 4096x4096, "
                      "stride 4096)]");
    live->frames = 2;
    EXPECT_EQ(pass(), "refused:drop;");  // the same header again: no second line
    write(FRAME_TYPE_RGB, 0, 100, 10, 101, 3);
    EXPECT_EQ(pass(), "refused:drop; [frame refused: stride does not match width (type 2, 100x10, stride 101)]");
    write(FRAME_TYPE_RGB, 0, 100, 10, 100, 4);
    EXPECT_EQ(pass(), "shown:rebuild 2 100x10;present 4; [dropped 3]");
}

// Lines of a kind counted over many passes that each could print one.
size_t countLines(const std::string& err, const std::string& what)
{
    size_t n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1))
        n++;
    return n;
}

// A guest that alternates two bad headers as fast as the loop polls used to get one line per pass;
// a counter stepping by 2 one "dropped" line per frame. Both are held to a few lines a second, the
// first always printed, and what was left out is told in one line.
TEST_F(RenderPass, RepeatedLinesFromTheGuestAreLimited)
{
    struct Flood {
        const char* what;
        const char* line;
        std::function<void(uint64_t counter)> step;
    } floods[] = {
        {"two bad headers in turn", "frame refused",
         [this](uint64_t c) {
             if (c % 2)
                 write(FRAME_TYPE_ARGB, 0, 4096, 4096, 4096, c);
             else
                 write(FRAME_TYPE_RGB, 0, 100, 10, 101, c);
         }},
        {"a counter stepping by 2", "| dropped 1", [this](uint64_t c) { write(FRAME_TYPE_RGB, 0, 8, 8, 8, 2 * c); }},
    };
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.what);
        renderLoopInit(&loop);
        const int passes = 3000;
        uint64_t start = diagNowMs();
        testing::internal::CaptureStderr();
        for (int i = 1; i <= passes; ++i) {
            f.step((uint64_t)i);
            renderPass(&loop, live, ops);
        }
        std::string err = testing::internal::GetCapturedStderr();
        uint64_t seconds = (diagNowMs() - start) / DIAG_WINDOW_MS + 1;
        size_t lines = countLines(err, f.line);
        EXPECT_GE(lines, 1u) << "the first one is always printed";
        EXPECT_LE(lines, DIAG_BURST * seconds) << err.substr(0, 2000);
        EXPECT_EQ(countLines(err, "left out"), 0u) << "nothing to tell before the next line gets through";
        printf("%s: %d passes, %zu lines in %llu s\n", f.what, passes, lines, (unsigned long long)seconds);

        // Once a window has passed, the next line of the kind gets through, after one line telling
        // how many were left out.
        usleep((useconds_t)(DIAG_WINDOW_MS * 1000 + 50000));
        testing::internal::CaptureStderr();
        f.step((uint64_t)passes + 1);
        renderPass(&loop, live, ops);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countLines(err, f.line), 1u) << err;
        unsigned long long held = 0;
        size_t at = err.find("| ");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(sscanf(err.c_str() + at, "| %llu more lines like this left out", &held), 1) << err;
        EXPECT_EQ(held + lines, (unsigned long long)passes) << err;
    }
}

TEST_F(RenderPass, StrideChangeThatNoLongerFitsIsRefusedWithoutAFormatChange)
{
    write(FRAME_TYPE_RGB, 0, 8, 8, 8, 1);
    pass();
    live->stride = 16;  // would need more than the texture holds
    live->frames = 2;
    EXPECT_EQ(pass().substr(0, 14), "refused:drop; ");
}

TEST_F(RenderPass, TextureFailureMakesTheFormatUnusableWithoutRetryingTheSameFrame)
{
    write(FRAME_TYPE_RGB, 0, 8, 8, 8, 1);
    rec.failRebuild = true;
    EXPECT_EQ(pass(), "refused:rebuild 2 8x8;drop;");
    EXPECT_EQ(pass(), "unchanged:");
    EXPECT_EQ(live->clientFrame, 0u);
    rec.failRebuild = false;
    live->frames = 2;
    EXPECT_EQ(pass(), "shown:rebuild 2 8x8;present 2; [dropped 1]");
}

TEST_F(RenderPass, PresenterGetsThePassCopyNotTheLiveHeader)
{
    write(FRAME_TYPE_RGB, 0, 8, 8, 8, 1);
    rec.scribbleOnPresent = true;
    pass();
    ASSERT_EQ(rec.presented.size(), 1u);
    EXPECT_EQ(rec.presented[0].stride, 8u);
    EXPECT_EQ(rec.presented[0].height, 8u);
    EXPECT_EQ(live->clientFrame, 1u);
    // The next frame with the hostile values is refused, not drawn.
    rec.scribbleOnPresent = false;
    live->frames = 2;
    EXPECT_EQ(pass().substr(0, 13), "refused:drop;");
}

}  // namespace

// The wait before the next pass: fast while frames or input come, slow once all has been still for
// the fast spell, none after a refusal (the next frame may already be there).
TEST(PollDelay, FastWhileActiveSlowOnceStill)
{
    struct Case {
        PassResult result;
        uint64_t sinceActive;
        uint32_t want;
    } cases[] = {
        {PASS_SHOWN, 0, 10},
        {PASS_REFUSED, 0, 0},
        {PASS_UNCHANGED, 0, POLL_FAST_MICROS},
        {PASS_UNCHANGED, POLL_FAST_SPELL_MICROS - 1, POLL_FAST_MICROS},
        {PASS_UNCHANGED, POLL_FAST_SPELL_MICROS, POLL_IDLE_MICROS},
        {PASS_UNCHANGED, 3600ull * 1000000, POLL_IDLE_MICROS},
        {PASS_NO_MAGIC, 1000, POLL_FAST_MICROS},
        {PASS_NO_MAGIC, 10ull * 1000000, POLL_IDLE_MICROS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pollDelayMicros(c.result, c.sinceActive), c.want) << c.result << " " << c.sinceActive;
    // The slow poll adds at most two milliseconds to a frame that comes after a still spell.
    EXPECT_LE(POLL_IDLE_MICROS, 2000u);
}
