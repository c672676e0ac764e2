// Pixel conversion into every frame type, at known values.
#include "producer.h"

#include "frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Pic {
    ProducerPicture p = {0, 0, nullptr};
    Pic(uint32_t w, uint32_t h) { EXPECT_TRUE(producerPictureAlloc(&p, w, h)); }
    ~Pic() { producerPictureFree(&p); }
    void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b)
    {
        uint8_t* q = p.rgb + 3 * ((size_t)y * p.width + x);
        q[0] = r;
        q[1] = g;
        q[2] = b;
    }
    void fill(uint8_t r, uint8_t g, uint8_t b)
    {
        for (uint32_t y = 0; y < p.height; y++)
            for (uint32_t x = 0; x < p.width; x++)
                set(x, y, r, g, b);
    }
};

std::vector<uint8_t> convert(uint32_t type, const Pic& pic, const Pic* prev = nullptr,
                             uint32_t stride = 0)
{
    std::vector<uint8_t> out(PLORAT_DATA_MAX);
    size_t len = 0;
    EXPECT_TRUE(producerConvert(type, &pic.p, prev ? &prev->p : nullptr, stride, out.data(),
                                out.size(), &len));
    out.resize(len);
    return out;
}

uint32_t le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

TEST(Convert, ArgbIsBgraOpaque)
{
    Pic pic(2, 1);
    pic.set(0, 0, 0x12, 0x34, 0x56);
    pic.set(1, 0, 0xFF, 0x00, 0x80);
    std::vector<uint8_t> want = {0x56, 0x34, 0x12, 0xFF, 0x80, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(convert(FRAME_TYPE_ARGB, pic), want);
}

TEST(Convert, RgbIsAsIs)
{
    Pic pic(3, 2);
    for (uint32_t i = 0; i < 6; i++)
        pic.set(i % 3, i / 3, (uint8_t)i, (uint8_t)(i * 40), (uint8_t)(255 - i));
    std::vector<uint8_t> want(pic.p.rgb, pic.p.rgb + 18);
    EXPECT_EQ(convert(FRAME_TYPE_RGB, pic), want);
}

// 10-bit channels as v << 2 | v >> 6 under alpha 3; rows `stride` apart, the last row ends at the width.
TEST(Convert, Argb10ChannelsAndStride)
{
    Pic pic(3, 2);
    pic.set(0, 0, 255, 0, 128);  // R 0x3FF, G 0, B 0x202
    pic.set(1, 0, 1, 64, 192);   // R 0x004, G 0x101, B 0x303
    pic.set(2, 1, 0, 0, 0);
    std::vector<uint8_t> out = convert(FRAME_TYPE_ARGB10, pic, nullptr, 5);
    ASSERT_EQ(out.size(), (2 - 1) * 5 * 4 + 3 * 4u);
    EXPECT_EQ(le32(&out[0]), 0xC0000000u | 0x3FFu << 20 | 0x000u << 10 | 0x202u);
    EXPECT_EQ(le32(&out[4]), 0xC0000000u | 0x004u << 20 | 0x101u << 10 | 0x303u);
    EXPECT_EQ(le32(&out[12]), PRODUCER_ARGB10_PAD);  // row 0, pixels 3 and 4: never shown
    EXPECT_EQ(le32(&out[16]), PRODUCER_ARGB10_PAD);
    EXPECT_EQ(le32(&out[20 + 2 * 4]), 0xC0000000u);  // row 1 starts 5 pixels on; black, opaque

    // Without a stride the rows are packed.
    EXPECT_EQ(convert(FRAME_TYPE_ARGB10, pic).size(), 3 * 2 * 4u);
}

struct YuvCase {
    const char* name;
    uint32_t height;  // picks the matrix
    uint8_t r, g, b;
    uint8_t y, u, v;
};

// Limited range: BT.601 up to 576 rows, BT.709 above.
const YuvCase yuvCases[] = {
    {"601 white", 2, 255, 255, 255, 235, 128, 128},
    {"601 black", 2, 0, 0, 0, 16, 128, 128},
    {"601 red", 576, 255, 0, 0, 81, 90, 240},
    {"601 green", 2, 0, 255, 0, 145, 54, 34},
    {"601 blue", 2, 0, 0, 255, 41, 240, 110},
    {"709 red", 578, 255, 0, 0, 63, 102, 240},
    {"709 green", 578, 0, 255, 0, 173, 42, 26},
    {"709 blue", 578, 0, 0, 255, 32, 240, 118},
    {"709 white", 578, 255, 255, 255, 235, 128, 128},
};

TEST(Convert, YuvKnownColours)
{
    for (const YuvCase& c : yuvCases) {
        SCOPED_TRACE(c.name);
        Pic pic(2, c.height);
        pic.fill(c.r, c.g, c.b);
        std::vector<uint8_t> out = convert(FRAME_TYPE_YUV420P, pic);
        size_t p = 2u * c.height;
        ASSERT_EQ(out.size(), p + 2 * (p / 4));
        EXPECT_EQ(out[0], c.y);
        EXPECT_EQ(out[p - 1], c.y);
        EXPECT_EQ(out[p], c.u);
        EXPECT_EQ(out[p + p / 4], c.v);
    }
}

// A 4 x 2 picture: U at byte 8, V at byte 10, two samples each, from the mean of each 2 x 2 block.
TEST(Convert, YuvPlanesAndChromaMean)
{
    Pic pic(4, 2);
    pic.fill(255, 255, 255);
    pic.set(2, 0, 0, 0, 0);  // right block: two white, two black pixels...
    pic.set(3, 0, 0, 0, 0);  // ...whose mean is grey, with neutral chroma
    pic.set(0, 0, 255, 0, 0);
    pic.set(1, 0, 255, 0, 0);
    pic.set(0, 1, 255, 0, 0);
    pic.set(1, 1, 255, 0, 0);  // left block all red
    std::vector<uint8_t> out = convert(FRAME_TYPE_YUV420P, pic);
    std::vector<uint8_t> want = {
        81, 81, 16, 16,    // Y row 0
        81, 81, 235, 235,  // Y row 1
        90, 128,           // U: red block, grey block
        240, 128,          // V
    };
    EXPECT_EQ(out, want);
}

// Even sizes whose chroma planes are not a multiple of 4 samples: as many bytes as the viewer reads.
// Odd sizes are refused, as the viewer refuses them (their chroma planes would overlap).
TEST(Convert, YuvSizesMatchBytesReadAndOddSizesAreRefused)
{
    for (auto [w, h] : {std::pair{2u, 2u}, {2u, 6u}, {6u, 2u}, {102u, 98u}}) {
        Pic pic(w, h);
        pic.fill(10, 200, 30);
        PLORATHeader hdr{};
        hdr.frameType = FRAME_TYPE_YUV420P;
        hdr.width = w;
        hdr.height = h;
        hdr.stride = w;
        EXPECT_EQ(convert(FRAME_TYPE_YUV420P, pic).size(), frameBytesRead(hdr)) << w << "x" << h;
    }
    std::vector<uint8_t> out(PLORAT_DATA_MAX);
    for (auto [w, h] : {std::pair{1u, 1u}, {1u, 4u}, {2u, 3u}, {3u, 4u}, {101u, 101u}}) {
        Pic pic(w, h);
        pic.fill(10, 200, 30);
        size_t len = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(producerConvert(FRAME_TYPE_YUV420P, &pic.p, nullptr, 0, out.data(), out.size(), &len))
            << w << "x" << h;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("even width and height"), std::string::npos);
    }
}

// XOR deltas: replaying the stream from black by exclusive or gives back every picture.
TEST(Convert, XorStreamReplays)
{
    Pic a(3, 2), b(3, 2), c(3, 2);
    a.fill(0x10, 0x20, 0x30);
    b.fill(0x10, 0x20, 0x30);
    b.set(1, 1, 0xFF, 0x00, 0x7F);
    c.fill(0, 0, 0);

    std::vector<uint8_t> first = convert(FRAME_TYPE_XOR, a);  // counter 1: against black
    EXPECT_EQ(first, std::vector<uint8_t>(a.p.rgb, a.p.rgb + 18));

    std::vector<uint8_t> screen(18, 0);
    const Pic* seq[] = {&a, &b, &b, &c, &a};
    const Pic* prev = nullptr;
    for (const Pic* pic : seq) {
        std::vector<uint8_t> d = convert(FRAME_TYPE_XOR, *pic, prev);
        ASSERT_EQ(d.size(), 18u);
        for (size_t i = 0; i < 18; i++)
            screen[i] ^= d[i];
        EXPECT_EQ(screen, std::vector<uint8_t>(pic->p.rgb, pic->p.rgb + 18));
        prev = pic;
    }
    // The same picture twice: a delta of zeros, which black-run encoding turns into one run.
    std::vector<uint8_t> same = convert(FRAME_TYPE_XOR, b, &b);
    EXPECT_EQ(same, std::vector<uint8_t>(18, 0));
}

TEST(Convert, Refusals)
{
    Pic pic(4, 2), other(3, 2), huge(4096, 1024);
    std::vector<uint8_t> out(64);
    size_t len = 0;
    struct {
        const char* name;
        uint32_t type;
        const ProducerPicture* pic;
        const ProducerPicture* prev;
        uint32_t stride;
        size_t cap;
    } cases[] = {
        {"type 0", FRAME_TYPE_INVALID, &pic.p, nullptr, 0, out.size()},
        {"type 6", FRAME_TYPE_MAX, &pic.p, nullptr, 0, out.size()},
        {"rgb with a stride", FRAME_TYPE_RGB, &pic.p, nullptr, 5, out.size()},
        {"yuv with a stride", FRAME_TYPE_YUV420P, &pic.p, nullptr, 6, out.size()},
        {"argb10 stride below width", FRAME_TYPE_ARGB10, &pic.p, nullptr, 3, out.size()},
        {"xor against another size", FRAME_TYPE_XOR, &pic.p, &other.p, 0, out.size()},
        {"buffer one byte short", FRAME_TYPE_ARGB, &pic.p, nullptr, 0, 31},
        {"does not fit the region", FRAME_TYPE_ARGB, &huge.p, nullptr, 0, SIZE_MAX},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(producerConvert(c.type, c.pic, c.prev, c.stride, out.data(), c.cap, &len));
    }
    // The same 4096 x 1024 picture fits as YUV420P (1.5 bytes a pixel).
    std::vector<uint8_t> big(PLORAT_DATA_MAX);
    EXPECT_TRUE(producerConvert(FRAME_TYPE_YUV420P, &huge.p, nullptr, 0, big.data(), big.size(), &len));
    EXPECT_EQ(len, 4096u * 1024 * 3 / 2);
}

}  // namespace
