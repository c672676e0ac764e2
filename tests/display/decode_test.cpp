// The plain copy through the four workers and the black-run expansion, against hand-made data.
#include "decode.h"
#include "state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

class CopyWorkers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        resetState();
        ASSERT_TRUE(startCopyThreads());
    }
    static void TearDownTestSuite() { stopCopyThreads(); }
};

TEST_F(CopyWorkers, EveryByteArrivesWhateverTheLength)
{
    // 0 (four empty jobs), 1 to 3 (only the last part copies), 30,603 (parts 7,650 x 3 + 7,653),
    // and a whole full HD ARGB frame.
    for (size_t len : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(30603),
                       size_t(1920 * 1080 * 4)}) {
        std::vector<uint8_t> src(len + 8), dst(len + 8, 0xEE);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = (uint8_t)(i * 131 + 7);
        compFunc_NONE(dst.data(), src.data(), len, src.size());
        for (size_t i = 0; i < len; ++i)
            ASSERT_EQ(dst[i], src[i]) << "len " << len << " byte " << i;
        for (size_t i = len; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], 0xEE) << "len " << len << ": wrote past the end at " << i;
    }
}

TEST_F(CopyWorkers, NeverReadsPastTheSourceLimit)
{
    std::vector<uint8_t> src(100, 0x11), dst(200, 0);
    compFunc_NONE(dst.data(), src.data(), 200, src.size());
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(dst[i], 0x11);
    for (size_t i = 100; i < 200; ++i)
        ASSERT_EQ(dst[i], 0);
}

TEST_F(CopyWorkers, ManyFramesInARow)
{
    std::vector<uint8_t> src(640 * 480 * 4), dst(src.size());
    for (int frame = 0; frame < 200; ++frame) {
        std::fill(src.begin(), src.end(), (uint8_t)frame);
        compFunc_NONE(dst.data(), src.data(), src.size(), src.size());
        ASSERT_EQ(dst.front(), (uint8_t)frame);
        ASSERT_EQ(dst.back(), (uint8_t)frame);
    }
}

TEST(CopyWorkersLifecycle, StopThenStartAgain)
{
    resetState();
    ASSERT_TRUE(startCopyThreads());
    stopCopyThreads();
    stopCopyThreads();  // a second stop is harmless
    std::vector<uint8_t> src(64, 3), dst(64, 0);
    compFunc_NONE(dst.data(), src.data(), 64, 64);  // no workers: still copies
    EXPECT_EQ(dst[63], 3);
    ASSERT_TRUE(startCopyThreads());
    compFunc_NONE(dst.data(), src.data(), 64, 64);
    stopCopyThreads();
}

// Encoded data written as a list of items: literals and runs.
struct Item {
    bool run;
    uint8_t a, b, c;   // literal bytes
    uint16_t length;   // run length
};

std::vector<uint8_t> encode(std::initializer_list<Item> items)
{
    std::vector<uint8_t> out;
    for (const Item& it : items) {
        if (it.run) {
            out.insert(out.end(), {0, 0, 0, (uint8_t)(it.length & 0xFF), (uint8_t)(it.length >> 8)});
        } else {
            out.insert(out.end(), {it.a, it.b, it.c});
        }
    }
    return out;
}

Item lit(uint8_t a, uint8_t b, uint8_t c) { return Item{false, a, b, c, 0}; }
Item run(uint16_t n) { return Item{true, 0, 0, 0, n}; }

struct RleCase {
    const char* what;
    std::vector<uint8_t> encoded;
    size_t len;
    std::vector<int> want;  // expected destination, -1 = untouched (keeps the 0xAA it held)
};

TEST(BlackRle, Table)
{
    const int U = -1;
    const RleCase cases[] = {
        {"literal, run of 2, literal: groups 0 and 3 written",
         encode({lit(1, 2, 3), run(2), lit(4, 5, 6)}), 12, {1, 2, 3, U, U, U, U, U, U, 4, 5, 6}},
        {"run of 3 then literal covers four groups", encode({run(3), lit(9, 0, 0)}), 12,
         {U, U, U, U, U, U, U, U, U, 9, 0, 0}},
        {"run of length 0 consumes five bytes only", encode({lit(1, 1, 1), run(0), lit(2, 2, 2)}), 6,
         {1, 1, 1, 2, 2, 2}},
        {"run past the groups left ends the expansion", encode({lit(7, 7, 7), run(500), lit(8, 8, 8)}), 9,
         {7, 7, 7, U, U, U, U, U, U}},
        {"len 16: five groups, the last byte never written",
         encode({lit(1, 1, 1), lit(2, 2, 2), lit(3, 3, 3), lit(4, 4, 4), lit(5, 5, 5), lit(6, 6, 6)}), 16,
         {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, U}},
        {"literals with zero bytes inside stay literals", encode({lit(0, 0, 1), lit(0, 1, 0)}), 6,
         {0, 0, 1, 0, 1, 0}},
    };
    for (const RleCase& c : cases) {
        std::vector<uint8_t> dst(c.len + 4, 0xAA);
        compFunc_BLACK_RLE(dst.data(), c.encoded.data(), c.len, c.encoded.size());
        ASSERT_EQ(c.want.size(), c.len) << c.what;
        for (size_t i = 0; i < c.len; ++i) {
            int want = c.want[i] < 0 ? 0xAA : c.want[i];
            EXPECT_EQ(dst[i], want) << c.what << ", byte " << i;
        }
        for (size_t i = c.len; i < dst.size(); ++i)
            EXPECT_EQ(dst[i], 0xAA) << c.what << ": wrote past len at " << i;
    }
}

TEST(BlackRle, StopsAtTheEndOfTheSourceWhateverTheData)
{
    // All runs of length 0: the data alone would never end the expansion.
    std::vector<uint8_t> zeros(1000, 0);
    std::vector<uint8_t> dst(300, 0xAA);
    compFunc_BLACK_RLE(dst.data(), zeros.data(), dst.size(), zeros.size());
    for (uint8_t b : dst)
        ASSERT_EQ(b, 0xAA);

    // A literal cut by the end of the source, and a marker cut after its zero bytes.
    const std::vector<uint8_t> cutLiteral = {5, 5, 5, 6, 6};
    std::vector<uint8_t> d2(9, 0xAA);
    compFunc_BLACK_RLE(d2.data(), cutLiteral.data(), d2.size(), cutLiteral.size());
    EXPECT_EQ(d2[0], 5);
    EXPECT_EQ(d2[3], 0xAA);
    const std::vector<uint8_t> cutMarker = {5, 5, 5, 0, 0, 0, 2};
    std::vector<uint8_t> d3(9, 0xAA);
    compFunc_BLACK_RLE(d3.data(), cutMarker.data(), d3.size(), cutMarker.size());
    EXPECT_EQ(d3[0], 5);
    EXPECT_EQ(d3[3], 0xAA);
}

TEST(BlackRle, LongLiteralStretchesAndRunsAlternate)
{
    // 1000 groups: 10 literals, a run of 10, repeated; compared with a straightforward expansion.
    std::vector<uint8_t> enc, want(3000, 0xAA);
    size_t g = 0;
    while (g < 1000) {
        for (int i = 0; i < 10; ++i, ++g) {
            uint8_t v = (uint8_t)(g % 250 + 1);
            enc.insert(enc.end(), {v, (uint8_t)(v + 1), 0});
            want[3 * g] = v;
            want[3 * g + 1] = (uint8_t)(v + 1);
            want[3 * g + 2] = 0;
        }
        enc.insert(enc.end(), {0, 0, 0, 10, 0});
        g += 10;
    }
    std::vector<uint8_t> dst(3000, 0xAA);
    compFunc_BLACK_RLE(dst.data(), enc.data(), dst.size(), enc.size());
    EXPECT_EQ(dst, want);
}

// The expansion written the plain way, one item at a time, to compare the decoder with.
void referenceExpand(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
    size_t groups = len / 3, done = 0, pos = 0;
    while (done < groups && srcLen - pos >= 3) {
        if (src[pos] | src[pos + 1] | src[pos + 2]) {
            memcpy(dst + 3 * done, src + pos, 3);
            pos += 3;
            ++done;
        } else {
            if (srcLen - pos < 5)
                break;
            done += src[pos + 3] | src[pos + 4] << 8;
            pos += 5;
        }
    }
}

TEST(BlackRle, MatchesAPlainExpansionOnRandomStreams)
{
    // Literal stretches of every length, so that zero groups fall at every place of the 16-group
    // blocks the decoder tests at once; literals with zero bytes inside; cuts at every end.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> enc;
        size_t groups = 0;
        while (enc.size() < 4000) {
            size_t lits = rng() % 70;
            for (size_t i = 0; i < lits; ++i, ++groups) {
                uint8_t g[3] = {(uint8_t)(rng() % 3 ? rng() : 0), (uint8_t)(rng() % 3 ? rng() : 0),
                                (uint8_t)(rng() % 3 ? rng() : 0)};
                if (!(g[0] | g[1] | g[2]))
                    g[rng() % 3] = 1;
                enc.insert(enc.end(), g, g + 3);
            }
            uint16_t run = (uint16_t)(rng() % 40);
            enc.insert(enc.end(), {0, 0, 0, (uint8_t)run, 0});
            groups += run;
        }
        size_t len = (rng() % 2 ? groups : rng() % (groups + 1)) * 3 + rng() % 3;
        size_t srcLen = rng() % 4 ? enc.size() : rng() % enc.size();
        std::vector<uint8_t> got(len + 64, 0xAA), want(len + 64, 0xAA);
        compFunc_BLACK_RLE(got.data(), enc.data(), len, srcLen);
        referenceExpand(want.data(), enc.data(), len, srcLen);
        ASSERT_EQ(got, want) << "round " << round << " len " << len << " srcLen " << srcLen;
    }
}

// The combining walk (XOR frames) and the span both walks give: on the same random streams, xorRuns
// equals the expansion into zeros combined with what dst held, and the span runs from the first to
// the end of the last literal.
TEST(BlackRle, CombiningWalkAndSpanMatchThePlainExpansion)
{
    std::mt19937 rng(777);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> enc;
        size_t groups = 0;
        while (enc.size() < 3000) {
            uint16_t run = (uint16_t)(rng() % 50);
            enc.insert(enc.end(), {0, 0, 0, (uint8_t)run, 0});
            groups += run;
            size_t lits = rng() % 40;
            for (size_t i = 0; i < lits; ++i, ++groups) {
                uint8_t g[3] = {(uint8_t)rng(), (uint8_t)rng(), (uint8_t)(rng() | 1)};
                enc.insert(enc.end(), g, g + 3);
            }
        }
        size_t len = (rng() % 2 ? groups : rng() % (groups + 1)) * 3 + rng() % 3;
        size_t srcLen = rng() % 4 ? enc.size() : rng() % enc.size();
        std::vector<uint8_t> zeroExpanded(len + 16, 0), before(len + 16);
        for (uint8_t& b : before)
            b = (uint8_t)rng();
        referenceExpand(zeroExpanded.data(), enc.data(), len, srcLen);
        std::vector<uint8_t> want = before;
        size_t first = 0, end = 0;
        for (size_t i = 0; i < len + 16; ++i) {
            want[i] ^= zeroExpanded[i];
            if (zeroExpanded[i]) {
                if (end == 0)
                    first = i / 3 * 3;
                end = i / 3 * 3 + 3;
            }
        }
        std::vector<uint8_t> got = before;
        DecodeSpan span{1, 1};
        xorRuns(got.data(), enc.data(), len, srcLen, &span);
        ASSERT_EQ(got, want) << "round " << round;
        EXPECT_EQ(span.end, end) << "round " << round;
        if (end) {
            EXPECT_EQ(span.first, first) << "round " << round;
        }
        std::vector<uint8_t> expanded(len + 16, 0);
        DecodeSpan span2{1, 1};
        expandRuns(expanded.data(), enc.data(), len, srcLen, &span2);
        ASSERT_EQ(expanded, zeroExpanded);
        EXPECT_EQ(span2.end, span.end);
        EXPECT_EQ(span2.first, span.first);
    }
}

// Row jobs that report what they changed, on the main thread (small) and on the four workers
// (large): the same bytes and the same first and last changed rows as one plain pass.
TEST_F(CopyWorkers, ChangedRowsAreFoundOnTheWorkersAsAlone)
{
    struct Case {
        size_t rowBytes, rows;
        std::vector<size_t> changed;  // rows whose source is not all zero
    } cases[] = {
        {96, 10, {}},
        {96, 10, {3}},
        {3072, 300, {0, 299}},
        {3072, 300, {150}},
        {3072, 301, {74, 75, 76, 225}},
        {3072, 300, {}},
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        std::vector<uint8_t> src(c.rowBytes * c.rows, 0), dst(c.rowBytes * c.rows);
        for (uint8_t& b : dst)
            b = (uint8_t)rng();
        for (size_t r : c.changed)
            src[r * c.rowBytes + rng() % c.rowBytes] = (uint8_t)(1 + rng() % 255);
        std::vector<uint8_t> want = dst;
        for (size_t i = 0; i < want.size(); ++i)
            want[i] ^= src[i];
        size_t first = 7, end = 7;
        changeRows(xorRow, dst.data(), c.rowBytes, src.data(), c.rowBytes, c.rowBytes, c.rows, &first, &end);
        EXPECT_EQ(dst, want) << c.rowBytes << "x" << c.rows;
        EXPECT_EQ(first, c.changed.empty() ? 0 : c.changed.front());
        EXPECT_EQ(end, c.changed.empty() ? 0 : c.changed.back() + 1);
    }
}

TEST(RowConversion, RgbToXrgbWritesOnlyWhatDiffers)
{
    for (size_t pixels : {size_t(1), size_t(3), size_t(4), size_t(7), size_t(1024)}) {
        std::vector<uint8_t> rgb(pixels * 3), xrgb(pixels * 4, 0xEE);
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = (uint8_t)(i * 13 + 1);
        EXPECT_TRUE(rowRGBtoXRGBChanged(xrgb.data(), rgb.data(), pixels));
        for (size_t i = 0; i < pixels; ++i) {
            // B, G, R, 255 in memory.
            EXPECT_EQ(xrgb[4 * i], rgb[3 * i + 2]);
            EXPECT_EQ(xrgb[4 * i + 1], rgb[3 * i + 1]);
            EXPECT_EQ(xrgb[4 * i + 2], rgb[3 * i]);
            EXPECT_EQ(xrgb[4 * i + 3], 0xFF);
        }
        std::vector<uint8_t> plain(pixels * 4);
        rowRGBtoXRGB(plain.data(), rgb.data(), pixels);
        EXPECT_EQ(plain, xrgb);
        EXPECT_FALSE(rowRGBtoXRGBChanged(xrgb.data(), rgb.data(), pixels)) << pixels;
        rgb[3 * (pixels - 1) + 1] ^= 0x40;  // the last pixel's green
        EXPECT_TRUE(rowRGBtoXRGBChanged(xrgb.data(), rgb.data(), pixels)) << pixels;
        EXPECT_EQ(xrgb[4 * (pixels - 1) + 1], rgb[3 * (pixels - 1) + 1]);
    }
}

TEST(DecoderTable, KnownEncodingsOnly)
{
    EXPECT_EQ(compFuncFor(0), &compFunc_NONE);
    EXPECT_EQ(compFuncFor(1), &compFunc_BLACK_RLE);
    EXPECT_EQ(compFuncFor(2), nullptr);
    EXPECT_EQ(compFuncFor(0xFFFFFFFFu), nullptr);
}

}  // namespace
