// Which headers describe a frame the viewer can show, and how many bytes it reads for them.
#include "frame.h"

#include <gtest/gtest.h>

namespace {

// Every field not given stays zero, the magic included. Rows that expect FRAME_OK are built this
// way too, so checkFrame judges only the format fields and leaves the magic to hasMagic.
PLORATHeader header(uint32_t type, uint32_t comp, uint32_t w, uint32_t h, uint32_t s)
{
    PLORATHeader hdr{};
    hdr.version = 1;
    hdr.frameType = type;
    hdr.compType = comp;
    hdr.width = w;
    hdr.height = h;
    hdr.stride = s;
    return hdr;
}

// Rows are filled by position, so the field order here has to match the table. A maxW or maxH of 0
// sets no limit: the row with both sides at 0xFFFFFFFF expects FRAME_TOO_LARGE, not
// FRAME_BAD_SIZE.
struct VerdictCase {
    const char* what;
    uint32_t type, comp, w, h, s;
    uint32_t maxW, maxH;
    FrameVerdict want;
};

// Each row expects one verdict, so rows with several faults also pin the order of the checks. YUV
// 4096x2731 has an odd height but must come out as too large, and YUV 8193x2 has an odd width but
// must fail on the texture limit. The byte limit is bracketed closely: YUV 4096x2730 needs 4096 *
// 2730 * 3 / 2 = 16773120 bytes and fits, while ARGB 2048x2048 needs 2048 * 2048 * 4 = 16777216
// and does not.
const VerdictCase kVerdicts[] = {
    {"full HD ARGB", FRAME_TYPE_ARGB, FRAME_COMP_NONE, 1920, 1080, 1920, 16384, 16384, FRAME_OK},
    {"odd RGB", FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 101, 101, 101, 16384, 16384, FRAME_OK},
    {"1x1 XOR", FRAME_TYPE_XOR, FRAME_COMP_NONE, 1, 1, 1, 16384, 16384, FRAME_OK},
    {"type 0", FRAME_TYPE_INVALID, FRAME_COMP_NONE, 8, 8, 8, 0, 0, FRAME_BAD_TYPE},
    {"type 6", FRAME_TYPE_MAX, FRAME_COMP_NONE, 8, 8, 8, 0, 0, FRAME_BAD_TYPE},
    {"type high bit", 0x80000001u, FRAME_COMP_NONE, 8, 8, 8, 0, 0, FRAME_BAD_TYPE},
    {"comp 2", FRAME_TYPE_RGB, FRAME_COMP_MAX, 8, 8, 8, 0, 0, FRAME_BAD_COMP},
    {"comp 2 on YUV too", FRAME_TYPE_YUV420P, FRAME_COMP_MAX, 8, 8, 8, 0, 0, FRAME_BAD_COMP},
    {"YUV with comp 1 is read plain", FRAME_TYPE_YUV420P, FRAME_COMP_BLACK_RLE, 8, 8, 8, 0, 0, FRAME_OK},
    {"width 0", FRAME_TYPE_ARGB, FRAME_COMP_NONE, 0, 8, 0, 0, 0, FRAME_BAD_SIZE},
    {"height 0", FRAME_TYPE_ARGB, FRAME_COMP_NONE, 8, 0, 8, 0, 0, FRAME_BAD_SIZE},
    {"beyond texture width", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 8193, 2, 8193, 8192, 8192, FRAME_BAD_SIZE},
    {"beyond texture height", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 2, 8193, 2, 8192, 8192, FRAME_BAD_SIZE},
    {"ARGB stride above width", FRAME_TYPE_ARGB, FRAME_COMP_NONE, 100, 10, 101, 0, 0, FRAME_BAD_STRIDE},
    {"RGB stride above width", FRAME_TYPE_RGB, FRAME_COMP_NONE, 100, 10, 128, 0, 0, FRAME_BAD_STRIDE},
    {"XOR stride above width", FRAME_TYPE_XOR, FRAME_COMP_NONE, 100, 10, 128, 0, 0, FRAME_BAD_STRIDE},
    {"YUV stride above width", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 100, 10, 128, 0, 0, FRAME_BAD_STRIDE},
    {"ARGB10 stride above width", FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 100, 10, 128, 0, 0, FRAME_OK},
    {"ARGB10 stride below width", FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 100, 10, 99, 0, 0, FRAME_BAD_STRIDE},
    {"ARGB 2047 square fits", FRAME_TYPE_ARGB, FRAME_COMP_NONE, 2047, 2047, 2047, 0, 0, FRAME_OK},
    {"ARGB 2048 square does not", FRAME_TYPE_ARGB, FRAME_COMP_NONE, 2048, 2048, 2048, 0, 0, FRAME_TOO_LARGE},
    {"run-encoded counts its decoded size", FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, 2048, 2048, 2048, 0, 0,
     FRAME_TOO_LARGE},
    {"YUV 4096x2730 fits", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 4096, 2730, 4096, 0, 0, FRAME_OK},
    {"YUV 4096x2731 does not", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 4096, 2731, 4096, 0, 0, FRAME_TOO_LARGE},
    // Products that wrap in 32 bits (or even 64) must not pass as small.
    {"ARGB wraps 32 bits to 0", FRAME_TYPE_ARGB, FRAME_COMP_NONE, 0x40000000u, 1, 0x40000000u, 0, 0,
     FRAME_TOO_LARGE},
    {"XOR wraps 32 bits to 2", FRAME_TYPE_XOR, FRAME_COMP_NONE, 0x55555556u, 1, 0x55555556u, 0, 0,
     FRAME_TOO_LARGE},
    {"ARGB10 huge stride and height", FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 0x40000001u, 0x40000020u,
     0x40000010u, 0, 0, FRAME_TOO_LARGE},
    {"ARGB10 wraps 64 bits", FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0,
     FRAME_TOO_LARGE},
    {"YUV maximal fields", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0,
     FRAME_TOO_LARGE},
    // YUV420P chroma planes overlap at odd sizes: refused, however small; even sizes are fine.
    {"YUV 1x4 (chroma rows 0 apart)", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 1, 4, 1, 0, 0, FRAME_ODD_SIZE},
    {"YUV 2x3", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 2, 3, 2, 0, 0, FRAME_ODD_SIZE},
    {"YUV 3x4", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 3, 4, 3, 0, 0, FRAME_ODD_SIZE},
    {"YUV 1x1", FRAME_TYPE_YUV420P, FRAME_COMP_BLACK_RLE, 1, 1, 1, 0, 0, FRAME_ODD_SIZE},
    {"YUV 2x2", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 2, 2, 2, 0, 0, FRAME_OK},
    {"YUV 2x6", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 2, 6, 2, 0, 0, FRAME_OK},
    {"odd sizes stay fine for the packed types", FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 3, 5, 7, 0, 0, FRAME_OK},
};

// The size limit the viewer checks frames against: the renderer's, the window system's 32767, and a
// ceiling where a renderer reports none (SDL's software renderer reports 0).
TEST(FrameSizeLimit, SmallestOfEveryLimit)
{
    // A negative report counts as none. Merely converted to unsigned, -1 would become 4294967295
    // and be cut to 32767 instead of 16384. The 16384 ceiling does not apply to a limit that was
    // reported: 32768 gives 32767.
    struct {
        int reported;
        uint32_t want;
    } cases[] = {{0, 16384}, {-1, 16384}, {8192, 8192}, {16384, 16384}, {32768, 32767}, {65536, 32767}};
    for (auto c : cases)
        EXPECT_EQ(frameSizeLimit(c.reported), c.want) << c.reported;
    // At the limit of a renderer without one of its own: 65536 and 65537 wide (16 and 17 bits) are
    // refused, the ceiling itself is not.
    uint32_t lim = frameSizeLimit(0);
    // The stride equals the width and the data is only 65536 * 4 = 262144 bytes, so nothing but
    // the size limit can refuse this frame. Cut to 16 bits, the width would read as 0 here and as
    // 1 in the next check.
    EXPECT_EQ(checkFrame(header(FRAME_TYPE_ARGB, 0, 65536, 1, 65536), lim, lim), FRAME_BAD_SIZE);
    EXPECT_EQ(checkFrame(header(FRAME_TYPE_ARGB, 0, 65537, 1, 65537), lim, lim), FRAME_BAD_SIZE);
    EXPECT_EQ(checkFrame(header(FRAME_TYPE_ARGB, 0, 1, 65536, 1), lim, lim), FRAME_BAD_SIZE);
    EXPECT_EQ(checkFrame(header(FRAME_TYPE_ARGB, 0, 16384, 1, 16384), lim, lim), FRAME_OK);
}

TEST(FrameVerdict, Table)
{
    for (const VerdictCase& c : kVerdicts) {
        PLORATHeader hdr = header(c.type, c.comp, c.w, c.h, c.s);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's
        // text tells which one failed.
        EXPECT_EQ(checkFrame(hdr, c.maxW, c.maxH), c.want) << c.what;
    }
}

// The stride is in pixels, like the width; the byte count is 64 bits wide, as products of 32-bit
// fields can need.
struct BytesCase {
    uint32_t type, w, h, s;
    uint64_t want;
};

TEST(FrameBytesRead, PerTypeLayouts)
{
    // For ARGB10 the last row counts only its visible pixels: nine full strides of 128 * 4 and
    // then 100 * 4, 5008 bytes in all. In the 3x3 YUV row, V starts at 9 + 9 / 4 = 11, its second
    // row one byte later, and two bytes are read there, ending at 14. U's second row covers bytes
    // 10 and 11, so it runs into V. The count is given even though checkFrame refuses such a
    // frame.
    const BytesCase cases[] = {
        {FRAME_TYPE_ARGB, 3, 2, 3, 24},
        {FRAME_TYPE_RGB, 101, 101, 101, 30603},
        {FRAME_TYPE_XOR, 3, 2, 3, 18},
        {FRAME_TYPE_ARGB10, 100, 10, 128, 9 * 128 * 4 + 100 * 4},
        {FRAME_TYPE_YUV420P, 4, 2, 4, 8 + 2 + 2},  // U at 8, V at 10, 2 bytes each
        {FRAME_TYPE_YUV420P, 640, 480, 640, 640 * 480 * 3 / 2},
        // Odd sizes: the chroma planes are rounded up when read, past (w*h)/4.
        {FRAME_TYPE_YUV420P, 3, 3, 3, 9 + 2 + 1 * 1 + 2},
        {FRAME_TYPE_INVALID, 8, 8, 8, 0},
    };
    for (const BytesCase& c : cases) {
        PLORATHeader hdr = header(c.type, 0, c.w, c.h, c.s);
        EXPECT_EQ(frameBytesRead(hdr), c.want) << "type " << c.type << " " << c.w << "x" << c.h;
    }
}

// ARGB10 and YUV420P give 0 because they have no decoded form; ARGB and RGB give width * height
// times 4 or 3 bytes, as in 101 * 101 * 3 = 30603.
TEST(FrameBytesRead, DecodedSizeOnlyForDecodedTypes)
{
    EXPECT_EQ(frameDecodedBytes(header(FRAME_TYPE_ARGB, 0, 2, 2, 2)), 16u);
    EXPECT_EQ(frameDecodedBytes(header(FRAME_TYPE_RGB, 0, 101, 101, 101)), 30603u);
    EXPECT_EQ(frameDecodedBytes(header(FRAME_TYPE_YUV420P, 0, 4, 4, 4)), 0u);
    EXPECT_EQ(frameDecodedBytes(header(FRAME_TYPE_ARGB10, 0, 4, 4, 4)), 0u);
}

TEST(RegionHeader, MagicNeedsAllSeventeenBytes)
{
    PLORATHeader hdr{};
    memcpy(hdr.magic, PLORAT_MAGIC, sizeof hdr.magic);
    EXPECT_TRUE(hasMagic(&hdr));
    for (size_t i = 0; i < PLORAT_MAGIC_LEN; ++i) {
        // A fresh copy each round keeps exactly one byte wrong, so a position left out of the
        // comparison shows up under its own index.
        PLORATHeader bad = hdr;
        bad.magic[i] ^= 0x01;
        EXPECT_FALSE(hasMagic(&bad)) << "byte " << i;
    }
    PLORATHeader noNul = hdr;
    // Index 16 is the last of the seventeen bytes. A comparison that stopped after sixteen would
    // still accept this header.
    noNul.magic[16] = ']';
    EXPECT_FALSE(hasMagic(&noNul));
}

}  // namespace
