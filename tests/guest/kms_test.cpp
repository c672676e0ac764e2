// The KMS scanout's description as the DRM driver gives it: which framebuffers are read, and where
// each channel of a pixel is found.
#include "guest.h"

#include <libdrm/drm_fourcc.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// bochs at 1024x768: one XR24 dumb buffer the size of the mode, scanned out from its start.
KmsFbInfo bochs()
{
    KmsFbInfo i{};
    i.fbWidth = 1024;
    i.fbHeight = 768;
    i.pixelFormat = DRM_FORMAT_XRGB8888;
    i.pitch = 4096;
    i.modeWidth = 1024;
    i.modeHeight = 768;
    return i;
}

TEST(GuestKms, FramebufferIsCheckedBeforeAnythingIsMapped)
{
    struct Case {
        const char* what;
        void (*edit)(KmsFbInfo*);
        bool ok;
    };
    const Case cases[] = {
        {"bochs XR24", [](KmsFbInfo*) {}, true},
        {"AR24", [](KmsFbInfo* i) { i->pixelFormat = DRM_FORMAT_ARGB8888; }, true},
        {"RG24 packed", [](KmsFbInfo* i) { i->pixelFormat = DRM_FORMAT_RGB888; i->pitch = 3072; }, true},
        {"RG16", [](KmsFbInfo* i) { i->pixelFormat = DRM_FORMAT_RGB565; }, false},
        {"XR30", [](KmsFbInfo* i) { i->pixelFormat = DRM_FORMAT_XRGB2101010; }, false},
        {"NV12", [](KmsFbInfo* i) { i->pixelFormat = DRM_FORMAT_NV12; }, false},
        {"big-endian XR24", [](KmsFbInfo* i) { i->pixelFormat = DRM_FORMAT_XRGB8888 | DRM_FORMAT_BIG_ENDIAN; }, false},
        {"linear modifier", [](KmsFbInfo* i) { i->hasModifier = true; i->modifier = DRM_FORMAT_MOD_LINEAR; }, true},
        {"tiled modifier", [](KmsFbInfo* i) { i->hasModifier = true; i->modifier = I915_FORMAT_MOD_X_TILED; }, false},
        {"invalid modifier", [](KmsFbInfo* i) { i->hasModifier = true; i->modifier = DRM_FORMAT_MOD_INVALID; }, false},
        {"a tiled value without the modifier flag is not looked at",
         [](KmsFbInfo* i) { i->modifier = I915_FORMAT_MOD_X_TILED; }, true},
        {"padded lines", [](KmsFbInfo* i) { i->pitch = 4352; }, true},
        {"line shorter than a row", [](KmsFbInfo* i) { i->pitch = 4092; }, false},
        {"mode smaller than the buffer, panned inside it",
         [](KmsFbInfo* i) { i->modeWidth = 800; i->modeHeight = 600; i->x = 224; i->y = 168; }, true},
        {"panned one pixel past the right edge",
         [](KmsFbInfo* i) { i->modeWidth = 800; i->x = 225; }, false},
        {"panned one row past the bottom", [](KmsFbInfo* i) { i->modeHeight = 600; i->y = 169; }, false},
        {"mode larger than the buffer", [](KmsFbInfo* i) { i->modeWidth = 1280; }, false},
        {"position near 2^32 does not wrap", [](KmsFbInfo* i) { i->x = 0xFFFFFF00u; }, false},
        {"no mode", [](KmsFbInfo* i) { i->modeWidth = 0; }, false},
        {"no rows", [](KmsFbInfo* i) { i->modeHeight = 0; }, false},
        {"huge buffer", [](KmsFbInfo* i) { i->fbHeight = i->modeHeight = 600000; }, false},
    };
    for (const Case& c : cases) {
        KmsFbInfo info = bochs();
        c.edit(&info);
        FbGeometry g{};
        size_t length = 0;
        EXPECT_EQ(kmsGeometryFrom(info, &g, &length), c.ok) << c.what;
    }
}

TEST(GuestKms, GeometryLocatesTheShownPicture)
{
    KmsFbInfo info = bochs();
    info.fbWidth = 2048;
    info.fbHeight = 1536;
    info.pitch = 8448;   // padded
    info.offset = 4096;  // plane 0 not at the buffer's start
    info.x = 10;
    info.y = 20;
    FbGeometry g{};
    size_t length = 0;
    ASSERT_TRUE(kmsGeometryFrom(info, &g, &length));
    EXPECT_EQ(g.width, 1024u);
    EXPECT_EQ(g.height, 768u);
    EXPECT_EQ(g.bytesPerPixel, 4u);
    EXPECT_EQ(g.lineLength, 8448u);
    EXPECT_EQ(g.offset, 4096u + 20u * 8448 + 10 * 4);
    // The mapping ends with the last shown pixel, not with the buffer.
    EXPECT_EQ(length, g.offset + 767u * 8448 + 1024 * 4);
}

// A pixel of red 0x11, green 0x22, blue 0x33 stored as each format stores it comes out as those
// three bytes in an RGB frame and in an ARGB frame.
TEST(GuestKms, EveryFormatReadsItsChannels)
{
    struct Case {
        uint32_t fourcc;
        std::vector<uint8_t> pixel;  // in memory order
    };
    const Case cases[] = {
        {DRM_FORMAT_XRGB8888, {0x33, 0x22, 0x11, 0x00}}, {DRM_FORMAT_ARGB8888, {0x33, 0x22, 0x11, 0x80}},
        {DRM_FORMAT_XBGR8888, {0x11, 0x22, 0x33, 0x00}}, {DRM_FORMAT_ABGR8888, {0x11, 0x22, 0x33, 0x80}},
        {DRM_FORMAT_RGBX8888, {0x00, 0x33, 0x22, 0x11}}, {DRM_FORMAT_RGBA8888, {0x80, 0x33, 0x22, 0x11}},
        {DRM_FORMAT_BGRX8888, {0x00, 0x11, 0x22, 0x33}}, {DRM_FORMAT_BGRA8888, {0x80, 0x11, 0x22, 0x33}},
        {DRM_FORMAT_RGB888, {0x33, 0x22, 0x11}},         {DRM_FORMAT_BGR888, {0x11, 0x22, 0x33}},
    };
    for (const Case& c : cases) {
        KmsFbInfo info{};
        info.fbWidth = info.modeWidth = 2;
        info.fbHeight = info.modeHeight = 1;
        info.pixelFormat = c.fourcc;
        info.pitch = 2 * (uint32_t)c.pixel.size();
        FbGeometry g{};
        size_t length = 0;
        ASSERT_TRUE(kmsGeometryFrom(info, &g, &length)) << std::hex << c.fourcc;
        ASSERT_EQ(g.bytesPerPixel, c.pixel.size());
        std::vector<uint8_t> mem(c.pixel);
        mem.insert(mem.end(), c.pixel.begin(), c.pixel.end());
        uint8_t rgb[6], argb[8];
        fbConvertRows(g, mem.data() + g.offset, 1, false, rgb);
        fbConvertRows(g, mem.data() + g.offset, 1, true, argb);
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 6), std::vector<uint8_t>({0x11, 0x22, 0x33, 0x11, 0x22, 0x33}))
            << std::hex << c.fourcc;
        EXPECT_EQ(std::vector<uint8_t>(argb, argb + 4), std::vector<uint8_t>({0x33, 0x22, 0x11, 0xFF}))
            << std::hex << c.fourcc;
    }
}

// A device node that is there but cannot be read as a DRM device is a failure, not a silent
// fall-back to a framebuffer whose picture may be stale (without any node the console image's
// end-to-end tests read /dev/fb0).
TEST(GuestKms, ADeviceThatIsNoDrmDeviceIsRefused)
{
    Capture c;
    EXPECT_FALSE(captureOpen(&c, "/dev/null", "/nonexistent/fb0"));
}

}  // namespace
