// The region as the producer writes it: the object, the exact header bytes, the commit order and the
// pacing on clientFrame.
#include "producer.h"

#include "frame.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class Region : public testing::Test {
protected:
    void SetUp() override
    {
        name = uniqueName("plorat-prodtest");
        ASSERT_TRUE(producerOpen(&r, name.c_str()));
    }
    void TearDown() override
    {
        producerClose(&r);
        producerRemove(name.c_str());
    }
    std::string name;
    ProducerRegion r{};
};

TEST_F(Region, ObjectIsCreatedSharedAndKept)
{
    struct stat st;
    std::string path = "/dev/shm/" + name;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "mode 0666 whatever the caller's umask";
    EXPECT_EQ((size_t)st.st_size, PLORAT_REGION_SIZE);

    // Written through one mapping, seen through another; closing keeps the object and its bytes.
    r.data[PLORAT_DATA_MAX - 1] = 0xA5;
    producerClose(&r);
    EXPECT_EQ(r.base, nullptr);
    producerClose(&r);  // twice is harmless
    ASSERT_TRUE(producerOpen(&r, name.c_str()));
    EXPECT_EQ(r.data[PLORAT_DATA_MAX - 1], 0xA5);
}

TEST(RegionObject, ResizesAndRefusesBadNames)
{
    // An object too small, made by someone else under a restrictive umask, is set to 16 MiB.
    std::string name = uniqueName("plorat-prodtest");
    mode_t old = umask(077);
    int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0600);
    umask(old);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    ProducerRegion r{};
    ASSERT_TRUE(producerOpen(&r, name.c_str()));
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, PLORAT_REGION_SIZE);
    r.data[PLORAT_DATA_MAX - 1] = 1;  // the whole mapping is backed
    producerClose(&r);
    EXPECT_TRUE(producerRemove(name.c_str()));
    EXPECT_FALSE(producerRemove(name.c_str()));

    // A larger object (a VM's memory-backend-file of 32M, say) is used as it is, not cut.
    fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2 * PLORAT_REGION_SIZE), 0);
    close(fd);
    ASSERT_TRUE(producerOpen(&r, name.c_str()));
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, 2 * PLORAT_REGION_SIZE);
    producerClose(&r);
    EXPECT_TRUE(producerRemove(name.c_str()));

    std::string longName(300, 'n');
    for (const char* bad : {"", "a/b", ".", "..", longName.c_str()}) {
        EXPECT_FALSE(producerOpen(&r, bad)) << "\"" << bad << "\"";
        EXPECT_EQ(r.base, nullptr);
    }
}

// Every byte of the header after one frame, with a comment per field.
TEST_F(Region, HeaderBytesAreExact)
{
    storeClientFrame(r.hdr, 0x1122334455667788ull);  // the viewer's field: never written
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    ProducerFormat f = {FRAME_TYPE_RGB, FRAME_COMP_NONE, 3, 2, 3};
    ASSERT_TRUE(producerWriteFrame(&r, &f, data, sizeof data, 0x0102030405060708ull));

    const uint8_t want[72] = {
        '[', '[', 'P', 'L', 'O', 'R', 'A', 'T', 'H', 'e', 'a', 'd', 'e', 'r', ']', ']', 0,  // magic
        0, 0, 0,                                          // padding
        1, 0, 0, 0,                                       // version
        2, 0, 0, 0,                                       // frameType RGB
        0, 0, 0, 0,                                       // compType none
        3, 0, 0, 0,                                       // width
        2, 0, 0, 0,                                       // height
        3, 0, 0, 0,                                       // stride
        0, 0, 0, 0,                                       // padding
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // frames
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,   // clientFrame, as the viewer left it
        18, 0, 0, 0,                                      // dataLen
        0, 0, 0, 0,                                       // padding
    };
    EXPECT_EQ(memcmp(r.base, want, sizeof want), 0);
    EXPECT_EQ(memcmp(r.data, data, sizeof data), 0);
    EXPECT_EQ(r.data[sizeof data], 0) << "nothing written past the frame";
}

TEST_F(Region, EncodedDataLenIsTheEncodedSize)
{
    // A 4 x 1 RGB frame: red, black, black, blue encodes as literal, run of 2, literal.
    const uint8_t enc[] = {0xFF, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFF};
    ProducerFormat f = {FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 4, 1, 4};
    ASSERT_TRUE(producerWriteFrame(&r, &f, enc, sizeof enc, 1));
    EXPECT_EQ(r.hdr->dataLen, sizeof enc);
    EXPECT_EQ(r.hdr->compType, (uint32_t)FRAME_COMP_BLACK_RLE);
    EXPECT_EQ(memcmp(r.data, enc, sizeof enc), 0);
}

// A refused frame leaves the whole region as it was, the counter included.
TEST_F(Region, RefusedFramesWriteNothing)
{
    std::vector<uint8_t> data(PLORAT_REGION_SIZE, 0x77);  // room for every length below
    ProducerFormat good = {FRAME_TYPE_ARGB, FRAME_COMP_NONE, 2, 2, 2};
    ASSERT_TRUE(producerWriteFrame(&r, &good, data.data(), 16, 5));
    std::vector<uint8_t> before(r.base, r.base + 256);

    struct {
        const char* name;
        ProducerFormat f;
        size_t len;
    } cases[] = {
        {"type 0", {FRAME_TYPE_INVALID, 0, 2, 2, 2}, 16},
        {"type 6", {FRAME_TYPE_MAX, 0, 2, 2, 2}, 16},
        {"encoding 2", {FRAME_TYPE_ARGB, FRAME_COMP_MAX, 2, 2, 2}, 16},
        {"width 0", {FRAME_TYPE_ARGB, 0, 0, 2, 2}, 0},
        {"argb stride above width", {FRAME_TYPE_ARGB, 0, 2, 2, 3}, 24},
        {"argb10 stride below width", {FRAME_TYPE_ARGB10, 0, 2, 2, 1}, 12},
        {"plain data one byte short", {FRAME_TYPE_ARGB, 0, 2, 2, 2}, 15},
        {"plain data one byte long", {FRAME_TYPE_ARGB, 0, 2, 2, 2}, 17},
        {"yuv data with run markers is plain", {FRAME_TYPE_YUV420P, 1, 2, 2, 2}, 5},
        {"too large for the region", {FRAME_TYPE_ARGB, 0, 2048, 2048, 2048}, 2048u * 2048 * 4},
        {"encoded past the region", {FRAME_TYPE_RGB, 1, 4096, 1365, 4096}, PLORAT_DATA_MAX + 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(producerWriteFrame(&r, &c.f, data.data(), c.len, 6));
        EXPECT_EQ(std::vector<uint8_t>(r.base, r.base + 256), before);
    }
    EXPECT_EQ(loadFrames(r.hdr), 5u);
}

// Hostile headers go in as they stand; only the region's end is kept.
TEST_F(Region, RawWritesAnyHeader)
{
    PLORATHeader h{};
    memcpy(h.magic, "[[PLORATHeader]]X", 17);  // no NUL
    h.version = 0xFFFFFFFF;
    h.frameType = 0x80000001;
    h.compType = 7;
    h.width = 0;
    h.height = 0xFFFFFFFF;
    h.stride = 1;
    h.dataLen = 0xDEADBEEF;
    h.frames = 99;       // ignored: the counter comes from the call
    h.clientFrame = 98;  // ignored: the viewer's
    storeClientFrame(r.hdr, 3);
    const uint8_t data[5] = {0, 0, 0, 0, 0};  // a run marker of length 0
    ASSERT_TRUE(producerWriteRaw(&r, &h, data, sizeof data, 42));

    EXPECT_EQ(memcmp(r.hdr->magic, h.magic, 17), 0);
    EXPECT_EQ(r.hdr->version, h.version);
    EXPECT_EQ(r.hdr->frameType, h.frameType);
    EXPECT_EQ(r.hdr->compType, h.compType);
    EXPECT_EQ(r.hdr->width, 0u);
    EXPECT_EQ(r.hdr->height, h.height);
    EXPECT_EQ(r.hdr->stride, 1u);
    EXPECT_EQ(r.hdr->dataLen, h.dataLen);
    EXPECT_EQ(loadFrames(r.hdr), 42u);
    EXPECT_EQ(producerClientFrame(&r), 3u);

    std::vector<uint8_t> big(PLORAT_DATA_MAX + 1, 1);
    EXPECT_FALSE(producerWriteRaw(&r, &h, big.data(), big.size(), 43));
    EXPECT_EQ(loadFrames(r.hdr), 42u);
    EXPECT_TRUE(producerWriteRaw(&r, &h, big.data(), PLORAT_DATA_MAX, 44));
    EXPECT_EQ(r.data[PLORAT_DATA_MAX - 1], 1);
}

// Whole pictures through conversion and encoding into the region.
TEST_F(Region, PictureFrames)
{
    ProducerPicture pic{};
    ASSERT_TRUE(producerPictureAlloc(&pic, 8, 2));
    producerDrawBars(&pic);  // the last bar is black: one run per row

    ASSERT_TRUE(producerWritePicture(&r, FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 0, &pic, nullptr,
                                     nullptr, 1));
    EXPECT_EQ(r.hdr->dataLen, 7 * 3 + 5 + 7 * 3 + 5u);

    // YUV420P marked encoded is stored plain, as the viewer reads it.
    ASSERT_TRUE(producerWritePicture(&r, FRAME_TYPE_YUV420P, FRAME_COMP_BLACK_RLE, 0, &pic, nullptr,
                                     nullptr, 2));
    EXPECT_EQ(r.hdr->compType, (uint32_t)FRAME_COMP_BLACK_RLE);
    EXPECT_EQ(r.hdr->dataLen, 16 + 4 + 4u);

    ASSERT_TRUE(producerWritePicture(&r, FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 11, &pic, nullptr,
                                     nullptr, 3));
    EXPECT_EQ(r.hdr->stride, 11u);
    EXPECT_EQ(r.hdr->dataLen, 11 * 4 + 8 * 4u);

    EXPECT_FALSE(producerWritePicture(&r, FRAME_TYPE_RGB, FRAME_COMP_NONE, 11, &pic, nullptr,
                                      nullptr, 4));
    EXPECT_EQ(loadFrames(r.hdr), 3u);
    producerPictureFree(&pic);
}

// A reader on another thread that acknowledges each frame it finds: whenever it sees a counter, the
// header and data of that frame are complete (under ThreadSanitizer the order itself is checked).
TEST_F(Region, CounterComesLastAndPacingWaits)
{
    constexpr uint64_t N = 200;
    std::atomic<bool> bad{false};
    std::thread viewer([&] {
        uint64_t seen = 0;
        long long end = nowMs() + 60000;
        while (seen < N && nowMs() < end) {
            uint64_t c = loadFrames(r.hdr);
            if (c == seen) {
                std::this_thread::yield();
                continue;
            }
            PLORATHeader h;
            snapshotHeader(r.hdr, &h);
            uint32_t w = 1 + (uint32_t)(c % 7);
            if (h.width != w || h.dataLen != w * 3u || r.data[0] != (uint8_t)c ||
                r.data[w * 3 - 1] != (uint8_t)c)
                bad = true;
            seen = c;
            storeClientFrame(r.hdr, c);
        }
    });
    std::vector<uint8_t> data(21);
    uint64_t acked = 0;
    for (uint64_t c = 1; c <= N; c++) {
        uint32_t w = 1 + (uint32_t)(c % 7);
        memset(data.data(), (int)c, data.size());
        ProducerFormat f = {FRAME_TYPE_RGB, FRAME_COMP_NONE, w, 1, w};
        ASSERT_TRUE(producerWriteFrame(&r, &f, data.data(), w * 3u, c));
        acked += producerWaitClient(&r, c, 60000, nullptr);
    }
    viewer.join();
    EXPECT_FALSE(bad) << "a counter was visible before its frame";
    EXPECT_EQ(acked, N);
}

TEST_F(Region, WaitEndsOnTimeOutAndStop)
{
    storeClientFrame(r.hdr, 7);
    EXPECT_TRUE(producerWaitClient(&r, 7, 0, nullptr)) << "already acknowledged";
    EXPECT_FALSE(producerWaitClient(&r, 6, 20, nullptr)) << "an older counter is no answer";
    EXPECT_FALSE(producerWaitClient(&r, 8, 20, nullptr)) << "nor a newer one";

    // A stop request ends a wait that would otherwise last for weeks.
    volatile sig_atomic_t stop = 1;
    EXPECT_FALSE(producerWaitClient(&r, 8, UINT32_MAX, &stop));
}

}  // namespace
