// The framebuffer's description as the driver gives it, and the conversion of its pixels.
#include "guest.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// vesafb at 1024x768, 24 bits, as the guest's kernel reports it.
FbInfo vesa()
{
    FbInfo i{};
    i.xres = 1024;
    i.yres = 768;
    i.bitsPerPixel = 24;
    i.redOffset = 16;
    i.redLength = 8;
    i.greenOffset = 8;
    i.greenLength = 8;
    i.blueOffset = 0;
    i.blueLength = 8;
    i.lineLength = 3072;
    i.memLength = 16u << 20;
    return i;
}

TEST(GuestFramebuffer, GeometryIsCheckedBeforeAnythingIsRead)
{
    struct Case {
        const char* what;
        void (*edit)(FbInfo*);
        bool ok;
    };
    const Case cases[] = {
        {"vesafb 24 bits", [](FbInfo*) {}, true},
        {"32 bits XRGB", [](FbInfo* i) { i->bitsPerPixel = 32; i->lineLength = 4096; }, true},
        {"16 bits", [](FbInfo* i) { i->bitsPerPixel = 16; i->lineLength = 2048; }, false},
        {"8 bits", [](FbInfo* i) { i->bitsPerPixel = 8; }, false},
        {"5-bit red", [](FbInfo* i) { i->redLength = 5; }, false},
        {"red off a byte boundary", [](FbInfo* i) { i->redOffset = 12; }, false},
        {"red past a 24-bit pixel", [](FbInfo* i) { i->redOffset = 24; }, false},
        {"red and green in one byte", [](FbInfo* i) { i->redOffset = 8; }, false},
        {"no width", [](FbInfo* i) { i->xres = 0; }, false},
        {"no height", [](FbInfo* i) { i->yres = 0; }, false},
        {"line shorter than a row", [](FbInfo* i) { i->lineLength = 3071; }, false},
        {"padded line", [](FbInfo* i) { i->lineLength = 4096; }, true},
        {"picture fills the memory exactly", [](FbInfo* i) { i->memLength = 3072u * 768; }, true},
        {"picture one byte past the memory", [](FbInfo* i) { i->memLength = 3072u * 768 - 1; }, false},
        {"panned inside the memory", [](FbInfo* i) { i->yoffset = 768; }, true},
        {"panned past the memory", [](FbInfo* i) { i->yoffset = 5000; }, false},
        // 4194304 lines of 3072 bytes are 3 * 2^32 bytes: 0 in 32-bit arithmetic.
        {"pan offset beyond 32 bits", [](FbInfo* i) { i->yoffset = 4194304; }, false},
        {"x offset past the line", [](FbInfo* i) { i->xoffset = 1; }, false},
        {"x offset inside a padded line", [](FbInfo* i) { i->xoffset = 16; i->lineLength = 3120; }, true},
        {"huge width", [](FbInfo* i) { i->xres = 0xFFFFFFFFu; }, false},
    };
    for (const Case& c : cases) {
        FbInfo i = vesa();
        c.edit(&i);
        FbGeometry g{};
        EXPECT_EQ(fbGeometryFrom(i, &g), c.ok) << c.what;
        if (c.ok) {
            uint64_t end = g.offset + (uint64_t)(g.height - 1) * g.lineLength + (uint64_t)g.width * g.bytesPerPixel;
            EXPECT_LE(end, i.memLength) << c.what;
        }
    }

    FbGeometry g{};
    ASSERT_TRUE(fbGeometryFrom(vesa(), &g));
    EXPECT_EQ(g.bytesPerPixel, 3u);
    EXPECT_EQ(g.red, 2u);
    EXPECT_EQ(g.green, 1u);
    EXPECT_EQ(g.blue, 0u);
    FbInfo panned = vesa();
    panned.yoffset = 10;
    panned.xoffset = 2;
    panned.lineLength = 3100;
    ASSERT_TRUE(fbGeometryFrom(panned, &g));
    EXPECT_EQ(g.offset, 10u * 3100 + 2 * 3);
}

TEST(GuestFramebuffer, ConvertsToTheFrameTypesByteOrder)
{
    // Two rows of two pixels, 32 bits, channels as R=byte 2, G=1, B=0 (XRGB), lines padded to 12
    // bytes; the spare byte and the padding hold 0xEE.
    FbGeometry g = {2, 2, 4, 12, 0, 2, 1, 0};
    const std::vector<uint8_t> fb = {
        0x03, 0x02, 0x01, 0xEE, 0x13, 0x12, 0x11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0x23, 0x22, 0x21, 0xEE, 0x33, 0x32, 0x31, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
    };
    std::vector<uint8_t> rgb(2 * 2 * 3), argb(2 * 2 * 4);
    fbConvertRows(g, fb.data(), 2, false, rgb.data());
    fbConvertRows(g, fb.data(), 2, true, argb.data());
    EXPECT_EQ(rgb, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x11, 0x12, 0x13,
                                         0x21, 0x22, 0x23, 0x31, 0x32, 0x33}));
    EXPECT_EQ(argb, (std::vector<uint8_t>{0x03, 0x02, 0x01, 0xFF, 0x13, 0x12, 0x11, 0xFF,
                                          0x23, 0x22, 0x21, 0xFF, 0x33, 0x32, 0x31, 0xFF}));

    // 24 bits with red first: RGB frames take the bytes as they are.
    FbGeometry g24 = {2, 1, 3, 6, 0, 0, 1, 2};
    const std::vector<uint8_t> fb24 = {0x0A, 0x0B, 0x0C, 0x1A, 0x1B, 0x1C};
    std::vector<uint8_t> out(6);
    fbConvertRows(g24, fb24.data(), 1, false, out.data());
    EXPECT_EQ(out, fb24);
}

}  // namespace

namespace {

// B, G, R rows take a path of their own, four pixels at a time: every width, the ones that leave
// one to three pixels over included, and padded lines give what a pixel at a time gives.
TEST(GuestFramebuffer, BlueFirstRowsConvertLikeAPixelAtATime)
{
    for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 1024u}) {
        const uint32_t rows = 3, line = width * 3 + 5;
        FbGeometry g = {width, rows, 3, line, 0, 2, 1, 0};
        std::vector<uint8_t> fb(line * rows);
        for (size_t i = 0; i < fb.size(); i++)
            fb[i] = (uint8_t)(i * 37 + 11);
        std::vector<uint8_t> want(width * rows * 3), got(width * rows * 3 + 1, 0xEE);
        for (uint32_t y = 0; y < rows; y++)
            for (uint32_t x = 0; x < width; x++)
                for (uint32_t c = 0; c < 3; c++)
                    want[(y * width + x) * 3 + c] = fb[y * line + x * 3 + (2 - c)];
        fbConvertRows(g, fb.data(), rows, false, got.data());
        EXPECT_EQ(got.back(), 0xEE) << "width " << width << ": wrote past the rows";
        got.pop_back();
        EXPECT_EQ(got, want) << "width " << width;
    }
}

}  // namespace
