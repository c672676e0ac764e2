// Test patterns and still images.
#include "producer.h"

#include "proc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Pixels lie row by row, three bytes each with no padding. In a picture 5 wide, (2, 1) starts at
// byte 3 * (1 * 5 + 2) = 21. The cast makes the product size_t before it can wrap at 32 bits.
// Coordinates are not checked against the picture.
const uint8_t* px(const ProducerPicture& p, uint32_t x, uint32_t y)
{
    return p.rgb + 3 * ((size_t)y * p.width + x);
}

// Text rather than three separate numbers, so that one comparison covers a pixel and a failure
// prints both colours. The longest result, "255,255,255", takes 12 bytes with its terminator.
std::string rgbOf(const ProducerPicture& p, uint32_t x, uint32_t y)
{
    char s[16];
    const uint8_t* q = px(p, x, y);
    snprintf(s, sizeof s, "%u,%u,%u", q[0], q[1], q[2]);
    return s;
}

TEST(Pattern, BarsInOrder)
{
    ProducerPicture p{};
    ASSERT_TRUE(producerPictureAlloc(&p, 16, 2));
    producerDrawBars(&p);
    const char* want[8] = {"255,255,255", "255,255,0", "0,255,255", "0,255,0",
                           "255,0,255",   "255,0,0",   "0,0,255",   "0,0,0"};
    // Eight bars over 16 pixels are two pixels each, so x = 5 belongs to bar 2. Reading row 1 also
    // shows that the bars reach below the first row.
    for (uint32_t x = 0; x < 16; x++)
        EXPECT_EQ(rgbOf(p, x, 1), want[x / 2]) << "x " << x;
    producerPictureFree(&p);
}

TEST(Pattern, GradientCorners)
{
    ProducerPicture p{};
    ASSERT_TRUE(producerPictureAlloc(&p, 5, 3));
    producerDrawGradient(&p);
    EXPECT_EQ(rgbOf(p, 0, 0), "0,0,0");
    EXPECT_EQ(rgbOf(p, 4, 0), "255,0,0");
    EXPECT_EQ(rgbOf(p, 0, 2), "0,255,0");
    // The centre pins the rounding: 2 * 255 / 4 and 1 * 255 / 2 are both 127.5, cut to 127.
    EXPECT_EQ(rgbOf(p, 2, 1), "127,127,0");
    producerPictureFree(&p);
}

// The moving pattern changes from frame to frame and never holds a black pixel, at any size.
TEST(Pattern, MovingHasNoBlackAndMoves)
{
    for (auto [w, h] : {std::pair{1u, 1u}, {3u, 2u}, {7u, 200u}, {101u, 101u}, {640u, 480u}}) {
        ProducerPicture a{}, b{};
        ASSERT_TRUE(producerPictureAlloc(&a, w, h));
        ASSERT_TRUE(producerPictureAlloc(&b, w, h));
        bool changed = false;
        for (uint64_t f : {0ull, 1ull, 2ull, 57ull, 1000ull, 123456789ull}) {
            producerDrawMoving(&a, f);
            producerDrawMoving(&b, f + 1);
            // Differences add up over all the frame numbers, so one differing pair of neighbouring
            // frames is enough for a size.
            changed |= memcmp(a.rgb, b.rgb, (size_t)w * h * 3) != 0;
            for (uint32_t y = 0; y < h; y++) {
                for (uint32_t x = 0; x < w; x++) {
                    const uint8_t* q = px(a, x, y);
                    ASSERT_TRUE(q[0] | q[1] | q[2]) << w << "x" << h << " frame " << f << " at "
                                                    << x << "," << y;
                }
            }
        }
        // Of the sizes above, only 1 x 1 is excused from having to change.
        if (w >= 3 && h >= 2) {
            EXPECT_TRUE(changed) << w << "x" << h;
        }
        producerPictureFree(&a);
        producerPictureFree(&b);
    }
}

TEST(Pattern, ScaleNearest)
{
    ProducerPicture src{}, dst{};
    ASSERT_TRUE(producerPictureAlloc(&src, 2, 1));
    ASSERT_TRUE(producerPictureAlloc(&dst, 4, 2));
    // Byte 5 is 3 * 1 + 2, the blue of pixel 1. The other four bytes are not set here, so the
    // expected zeros rely on the allocation clearing the picture.
    src.rgb[0] = 10;  // left pixel red 10, right pixel blue 20
    src.rgb[5] = 20;
    producerScalePicture(&src, &dst);
    for (uint32_t y = 0; y < 2; y++) {
        EXPECT_EQ(rgbOf(dst, 0, y), "10,0,0");
        EXPECT_EQ(rgbOf(dst, 1, y), "10,0,0");
        EXPECT_EQ(rgbOf(dst, 2, y), "0,0,20");
        EXPECT_EQ(rgbOf(dst, 3, y), "0,0,20");
    }
    producerPictureFree(&src);
    producerPictureFree(&dst);
}

class Ppm : public testing::Test {
protected:
    void SetUp() override { path = "/tmp/" + uniqueName("plorat-prodtest") + ".ppm"; }
    void TearDown() override { unlink(path.c_str()); }
    // Opening with "wb" truncates, so a test can call this repeatedly and each call replaces the
    // earlier contents.
    void write(const std::string& bytes)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    std::string path;
};

TEST_F(Ppm, ReadsPixelsAfterCommentsAndBlanks)
{
    std::string pixels = {'\x01', '\x02', '\x03', '\x0A', '\x0B', '\x0C'};  // 0x0A is a newline
    write("P6\n# made by hand\n2 # width\n 1\n255\n" + pixels);
    ProducerPicture p{};
    ASSERT_TRUE(producerLoadPPM(path.c_str(), &p));
    EXPECT_EQ(p.width, 2u);
    EXPECT_EQ(p.height, 1u);
    EXPECT_EQ(rgbOf(p, 0, 0), "1,2,3");
    EXPECT_EQ(rgbOf(p, 1, 0), "10,11,12");
    producerPictureFree(&p);
}

TEST_F(Ppm, RefusesWhatItCannotRead)
{
    // The literals become strings up to their first zero byte, so the sample bytes avoid zero. The
    // maxval 65535 case carries all six bytes that two-byte samples need, which leaves the maxval
    // itself as the reason to refuse.
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"ascii P3", "P3\n1 1\n255\n1 2 3\n"},
        {"not a PPM", "GIF89a"},
        {"empty", ""},
        {"maxval 65535", "P6\n1 1\n65535\n\x01\x02\x03\x04\x05\x06"},
        {"maxval 15", "P6\n1 1\n15\n\x01\x02\x03"},
        {"truncated pixels", "P6\n2 2\n255\n\x01\x02\x03"},
        {"width 0", "P6\n0 1\n255\n"},
        {"missing height", "P6\n4\n"},
        {"number too long", "P6\n1234567890 1\n255\n"},
        {"too many pixels", "P6\n100000 100000\n255\n\x01"},
        {"no blank after maxval", "P6\n1 1\n255\x01\x02\x03"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        ProducerPicture p{};
        EXPECT_FALSE(producerLoadPPM(path.c_str(), &p));
        // A failed load must leave the picture without a buffer, which is why no case frees one.
        EXPECT_EQ(p.rgb, nullptr);
    }
    ProducerPicture p{};
    EXPECT_FALSE(producerLoadPPM("/nonexistent/plorat.ppm", &p));
}

}  // namespace
