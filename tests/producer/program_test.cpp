// The program plorat-producer as a user runs it: its command line, the frames it leaves in a region,
// a paced XOR stream read back by a viewer stand-in, and its end on a signal.
#include "producer.h"

#include "frame.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string bin = PRODUCER_BIN;
constexpr int WAIT_MS = 120000;  // only against a hang; nothing here is timed

// Runs a shell command line; its status, and what it wrote to whichever stream was kept.
int runShell(const std::string& cmd, std::string* out)
{
    Child c;
    if (!childStart(&c, {"/bin/sh", "-c", cmd}))
        return -1;
    int status = -1;
    if (!childWait(&c, WAIT_MS, &status))
        childKill(&c);
    *out = childOutput(&c);
    unlink(c.errPath.c_str());
    return status;
}

struct CliCase {
    const char* name;
    std::string args;
    int status;
    const char* text;  // expected in the output
};

TEST(ProducerCli, HelpAndUsage)
{
    std::string out;
    EXPECT_EQ(runShell("exec " + bin + " --help 2>/dev/null", &out), 0);
    EXPECT_NE(out.find("usage:"), std::string::npos) << "usage on standard output";
    EXPECT_NE(out.find("--paced"), std::string::npos);

    EXPECT_EQ(runShell("exec " + bin + " --no-such-option >/dev/null", &out), 2);
    EXPECT_NE(out.find("usage:"), std::string::npos) << "usage on standard error";
    EXPECT_NE(out.find("unknown option --no-such-option"), std::string::npos) << out;
}

TEST(ProducerCli, BadValues)
{
    std::string shm = uniqueName("plorat-prodtest");
    const CliCase cases[] = {
        {"size zero", "--size 0x4", 2, "bad --size"},
        {"size text", "--size big", 2, "bad --size"},
        {"size overflow", "--size 99999999999x2", 2, "bad --size"},
        {"type", "--type bgr", 2, "unknown --type"},
        {"pattern", "--pattern plaid", 2, "unknown --pattern"},
        {"frames negative", "--frames -1", 2, "bad --frames"},
        {"fps zero", "--fps 0", 2, "bad --fps"},
        {"fps text", "--fps fast", 2, "bad --fps"},
        {"start", "--start x", 2, "bad --start"},
        {"timeout", "--paced --timeout-ms -5", 2, "bad --timeout-ms"},
        {"missing value", "--shm", 2, "needs a value"},
        {"stray argument", "extra", 2, "unexpected argument"},
        {"stride on rgb", "--type rgb --size 8x2 --stride 9", 2, "only argb10"},
        {"stride below width", "--type argb10 --size 8x2 --stride 7", 2, "below the width"},
        {"too large", "--type argb --size 2048x2048", 2, "the region holds"},
        {"paced with fps", "--paced --fps 10", 2, "exclude each other"},
        {"timeout without paced", "--timeout-ms 10", 2, "goes with --paced"},
        {"image pattern without a file", "--pattern image", 2, "needs --image"},
        {"image with another pattern", "--pattern bars --image x.ppm", 2, "goes with --pattern image"},
        {"image missing", "--image /nonexistent/x.ppm", 1, "cannot open"},
        {"bad object name", "--shm a/b --frames 1", 1, "bad shared-memory name"},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // A default object name of our own, so that no case can touch a real region.
        EXPECT_EQ(runShell("PLORAT_SHM=" + shm + " exec " + bin + " " + c.args, &out), c.status);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    producerRemove(shm.c_str());  // in case a case got as far as opening it
}

// A region of a name of its own, mapped here as the viewer would.
class ProducerRun : public testing::Test {
protected:
    void SetUp() override
    {
        shm = uniqueName("plorat-prodtest");
        ASSERT_TRUE(producerOpen(&r, shm.c_str()));
    }
    void TearDown() override
    {
        producerClose(&r);
        producerRemove(shm.c_str());
    }
    int run(const std::string& args, std::string* out)
    {
        return runShell("exec " + bin + " --shm " + shm + " " + args, out);
    }
    // The frame data of a picture as the library converts it.
    std::vector<uint8_t> expected(uint32_t type, const ProducerPicture& pic, uint32_t stride = 0)
    {
        std::vector<uint8_t> v(PLORAT_DATA_MAX);
        size_t len = 0;
        EXPECT_TRUE(producerConvert(type, &pic, nullptr, stride, v.data(), v.size(), &len));
        v.resize(len);
        return v;
    }
    std::vector<uint8_t> regionData() { return std::vector<uint8_t>(r.data, r.data + r.hdr->dataLen); }
    std::string shm;
    ProducerRegion r{};
};

TEST_F(ProducerRun, FreeRunningFrames)
{
    std::string out;
    ASSERT_EQ(run("--type rgb --size 8x4 --pattern bars --frames 3 --fps 1000", &out), 0) << out;
    EXPECT_EQ(loadFrames(r.hdr), 3u);
    EXPECT_TRUE(hasMagic(r.hdr));
    EXPECT_EQ(r.hdr->version, 1u);
    EXPECT_EQ(r.hdr->frameType, (uint32_t)FRAME_TYPE_RGB);
    EXPECT_EQ(r.hdr->compType, (uint32_t)FRAME_COMP_NONE);
    EXPECT_EQ(r.hdr->width, 8u);
    EXPECT_EQ(r.hdr->height, 4u);
    EXPECT_EQ(r.hdr->stride, 8u);
    ProducerPicture pic{};
    ASSERT_TRUE(producerPictureAlloc(&pic, 8, 4));
    producerDrawBars(&pic);
    EXPECT_EQ(regionData(), expected(FRAME_TYPE_RGB, pic));
    EXPECT_NE(out.find("frames written 3"), std::string::npos) << out;

    // ARGB10 with a stride above the width, from a chosen counter.
    ASSERT_EQ(run("--type argb10 --size 8x4 --stride 10 --pattern gradient --frames 2 --start 7 "
                  "--fps 1000", &out), 0) << out;
    EXPECT_EQ(loadFrames(r.hdr), 8u);
    EXPECT_EQ(r.hdr->stride, 10u);
    producerDrawGradient(&pic);
    EXPECT_EQ(regionData(), expected(FRAME_TYPE_ARGB10, pic, 10));
    producerPictureFree(&pic);
}

TEST_F(ProducerRun, ObjectNameFromTheEnvironment)
{
    std::string out;
    int status = runShell("PLORAT_SHM=" + shm + " exec " + bin +
                              " --type yuv420p --rle --size 4x2 --frames 1 --fps 1000", &out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(loadFrames(r.hdr), 1u);
    EXPECT_EQ(r.hdr->frameType, (uint32_t)FRAME_TYPE_YUV420P);
    EXPECT_EQ(r.hdr->compType, (uint32_t)FRAME_COMP_BLACK_RLE);  // marked, but stored plain
    EXPECT_EQ(r.hdr->dataLen, 12u);
}

TEST_F(ProducerRun, StillImage)
{
    std::string path = "/tmp/" + shm + ".ppm";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint8_t px[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    fprintf(f, "P6 3 2 255\n");
    fwrite(px, 1, sizeof px, f);
    fclose(f);

    std::string out;
    ASSERT_EQ(run("--type rgb --image " + path + " --frames 1 --fps 1000", &out), 0) << out;
    EXPECT_EQ(r.hdr->width, 3u);
    EXPECT_EQ(r.hdr->height, 2u);
    EXPECT_EQ(regionData(), std::vector<uint8_t>(px, px + sizeof px));

    // Scaled to a given size by nearest neighbour: each pixel twice in each direction.
    ASSERT_EQ(run("--type rgb --image " + path + " --size 6x4 --frames 1 --fps 1000", &out), 0)
        << out;
    ASSERT_EQ(r.hdr->dataLen, 6 * 4 * 3u);
    EXPECT_EQ(memcmp(r.data + 3 * (6 * 3 + 5), px + 3 * 5, 3), 0);  // (5, 3) from (2, 1)
    EXPECT_EQ(memcmp(r.data + 3 * (6 * 1 + 1), px, 3), 0);          // (1, 1) from (0, 0)
    unlink(path.c_str());
}

// Without a viewer a paced producer goes on after each time-out and still ends.
TEST_F(ProducerRun, PacedWithoutViewerDoesNotStall)
{
    std::string out;
    ASSERT_EQ(run("--type argb --size 4x4 --frames 3 --paced --timeout-ms 10", &out), 0) << out;
    EXPECT_EQ(loadFrames(r.hdr), 3u);
    EXPECT_NE(out.find("timed out 3"), std::string::npos) << out;
}

// A paced XOR stream with black runs, read back by a stand-in for the viewer that takes a counter
// other than the one it showed last for a new frame, combines it with its picture (cleared for
// counter 1) and acknowledges it: every picture of the stream is exact.
struct XorCase {
    const char* name;
    uint64_t start;  // the stream's first counter
    uint64_t shown;  // the counter the viewer showed last, before the stream
};

void PrintTo(const XorCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProducerXor : public ProducerRun, public testing::WithParamInterface<XorCase> {};

TEST_P(ProducerXor, PacedStreamRebuildsEveryPicture)
{
    constexpr uint32_t W = 64, H = 48;
    constexpr uint64_t N = 24;
    const uint64_t start = GetParam().start, last = start + N - 1;
    std::atomic<uint64_t> good{0};
    std::atomic<bool> done{false};
    std::string failure;
    publishFrames(r.hdr, GetParam().shown);
    storeClientFrame(r.hdr, GetParam().shown);
    std::thread viewer([&] {
        std::vector<uint8_t> screen(W * H * 3), delta(W * H * 3);
        ProducerPicture want{};
        producerPictureAlloc(&want, W, H);
        uint64_t shown = GetParam().shown;
        while (!done && shown != last) {
            uint64_t c = loadFrames(r.hdr);
            if (c == shown) {
                usleep(100);
                continue;
            }
            PLORATHeader h;
            snapshotHeader(r.hdr, &h);
            if (h.frameType != FRAME_TYPE_XOR || h.compType != FRAME_COMP_BLACK_RLE ||
                h.width != W || h.height != H || h.stride != W) {
                failure = "unexpected header";
                break;
            }
            // Expand the runs over zeros, within dataLen.
            std::fill(delta.begin(), delta.end(), 0);
            size_t pos = 0, groups = W * H, g = 0;
            while (g < groups && pos + 3 <= h.dataLen) {
                const uint8_t* s = r.data + pos;
                if (s[0] | s[1] | s[2]) {
                    memcpy(&delta[3 * g], s, 3);
                    pos += 3;
                    g++;
                } else {
                    g += s[3] | s[4] << 8;
                    pos += 5;
                }
            }
            if (g != groups || pos != h.dataLen) {
                failure = "encoded data does not cover the frame";
                break;
            }
            if (c == 1)
                std::fill(screen.begin(), screen.end(), 0);
            for (size_t i = 0; i < screen.size(); i++)
                screen[i] ^= delta[i];
            if (c - start < N) {
                producerDrawMoving(&want, c - start);
                if (memcmp(screen.data(), want.rgb, screen.size()) == 0)
                    good++;
            }
            shown = c;
            storeClientFrame(r.hdr, c);
        }
        producerPictureFree(&want);
    });
    std::string out;
    int status = run("--type xor --rle --size 64x48 --pattern moving --frames 24 --paced "
                     "--timeout-ms 60000 --start " + std::to_string(start), &out);
    done = true;
    viewer.join();
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(good, N) << out;
    EXPECT_NE(out.find("acknowledged 24"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Producer, ProducerXor,
                         testing::Values(XorCase{"from_1", 1, 99},
                                         // Passes counter 1 on its second frame, which must carry
                                         // the whole picture again.
                                         XorCase{"from_0", 0, 99},
                                         // The run before ended at 1: without a lead-in frame
                                         // the viewer would not take the first frame for new.
                                         XorCase{"from_1_after_a_run_that_ended_at_1", 1, 1}),
                         [](const testing::TestParamInfo<XorCase>& i) { return i.param.name; });

// SIGINT and SIGTERM end a run that would go on for ever, also in the middle of a paced wait.
TEST_F(ProducerRun, EndsCleanlyOnSignals)
{
    struct {
        const char* name;
        int sig;
        const char* args;
    } cases[] = {
        {"SIGTERM free-running", SIGTERM, "--fps 200"},
        {"SIGINT free-running", SIGINT, "--fps 200"},
        {"SIGTERM in a paced wait of weeks", SIGTERM, "--paced --timeout-ms 4000000000"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        publishFrames(r.hdr, 0);
        Child child;
        std::vector<std::string> argv = {bin, "--shm", shm, "--size", "16x16"};
        for (const char* p = c.args; *p;) {
            const char* e = strchr(p, ' ');
            argv.emplace_back(p, e ? (size_t)(e - p) : strlen(p));
            p = e ? e + 1 : p + strlen(p);
        }
        ASSERT_TRUE(childStart(&child, argv));
        long long end = nowMs() + WAIT_MS;
        while (loadFrames(r.hdr) == 0 && nowMs() < end && childRunning(&child))
            usleep(1000);
        ASSERT_GE(loadFrames(r.hdr), 1u) << childOutput(&child);
        childSignal(&child, c.sig);
        int status = -1;
        bool ended = childWait(&child, WAIT_MS, &status);
        std::string out = childOutput(&child);
        childKill(&child);
        unlink(child.errPath.c_str());
        ASSERT_TRUE(ended) << out;
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("frames written"), std::string::npos) << out;
    }
}

}  // namespace
