// The black-run encoder against an independent decoder that also checks the producer's rules.
#include "producer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Decodes `enc` as the viewer reads it, into `groups` groups over an all-zero start, and checks the
// producer's rules on the way: no run marker of length 0, no run past the last group, every byte of
// `enc` used and the groups covered exactly. The marker lengths go to `markers`.
bool referenceDecode(const std::vector<uint8_t>& enc, size_t groups, std::vector<uint8_t>* out,
                     std::vector<unsigned>* markers, std::string* why)
{
    out->assign(groups * 3, 0);
    markers->clear();
    size_t pos = 0, done = 0;
    while (done < groups) {
        if (enc.size() - pos < 3) {
            *why = "encoded data ends inside group " + std::to_string(done);
            return false;
        }
        const uint8_t* g = enc.data() + pos;
        if (g[0] | g[1] | g[2]) {
            memcpy(out->data() + 3 * done, g, 3);
            pos += 3;
            done++;
            continue;
        }
        if (enc.size() - pos < 5) {
            *why = "run marker cut short";
            return false;
        }
        unsigned n = g[3] | (unsigned)g[4] << 8;
        if (n == 0) {
            *why = "run marker of length 0";
            return false;
        }
        if (done + n > groups) {
            *why = "run goes past the last group";
            return false;
        }
        markers->push_back(n);
        pos += 5;
        done += n;
    }
    if (pos != enc.size()) {
        *why = std::to_string(enc.size() - pos) + " bytes left after the last group";
        return false;
    }
    return true;
}

// Input built from pieces: `n` groups that are all zero, or `n` groups that are not.
struct Piece {
    bool zero;
    size_t n;
};

// A non-zero group whose single non-zero byte moves through the three places, with varying values.
void literal(std::vector<uint8_t>* v, size_t i)
{
    uint8_t g[3] = {0, 0, 0};
    g[i % 3] = (uint8_t)(1 + i % 251);
    v->insert(v->end(), g, g + 3);
}

std::vector<uint8_t> build(const std::vector<Piece>& pieces, size_t tail)
{
    std::vector<uint8_t> v;
    size_t lit = 0;
    for (const Piece& p : pieces)
        for (size_t i = 0; i < p.n; i++) {
            if (p.zero)
                v.insert(v.end(), 3, 0);
            else
                literal(&v, lit++);
        }
    v.insert(v.end(), tail, 0x5A);  // bytes past the last whole group
    return v;
}

constexpr size_t BIG = SIZE_MAX;  // "no limit of the caller's": the region's size applies

struct EncodeCase {
    const char* name;
    std::vector<Piece> input;
    size_t tail;                    // 0 to 2 bytes after the whole groups
    size_t cap;
    bool ok;
    size_t size;                    // encoded size when ok
    std::vector<unsigned> markers;  // run lengths in order, when ok
};

const std::vector<EncodeCase> encodeCases = {
    {"empty", {}, 0, 0, true, 0, {}},
    {"two bytes are no group", {}, 2, 0, true, 0, {}},
    {"one literal", {{false, 1}}, 0, 3, true, 3, {}},
    {"one zero group is a run of 1", {{true, 1}}, 0, 5, true, 5, {1}},
    {"literal, run, literal", {{false, 1}, {true, 2}, {false, 1}}, 0, BIG, true, 11, {2}},
    {"zeros at both ends", {{true, 3}, {false, 2}, {true, 4}}, 0, BIG, true, 16, {3, 4}},
    {"run of 65,535 is one marker", {{true, 65535}}, 0, BIG, true, 5, {65535}},
    {"run of 65,536 splits", {{true, 65536}}, 0, BIG, true, 10, {65535, 1}},
    {"run of 131,070 is two full markers", {{true, 131070}}, 0, BIG, true, 10, {65535, 65535}},
    {"run of 131,071 needs three", {{false, 1}, {true, 131071}}, 0, BIG, true, 18,
     {65535, 65535, 1}},
    {"tail bytes are not encoded", {{false, 1}, {true, 1}}, 1, BIG, true, 8, {1}},
    {"exact fit", {{false, 1}, {true, 2}, {false, 1}}, 0, 11, true, 11, {2}},
    {"one byte short for the last literal", {{false, 1}, {true, 2}, {false, 1}}, 0, 10, false, 0,
     {}},
    {"one byte short for the final run", {{false, 1}, {true, 2}}, 0, 7, false, 0, {}},
    {"no room for a split marker", {{true, 65536}}, 0, 9, false, 0, {}},
    {"nothing fits in 0 bytes", {{false, 1}}, 0, 0, false, 0, {}},
    // 5,592,378 literals and two single runs: 3 x 5,592,378 + 2 x 5 = 16,777,144 bytes.
    {"exactly the region's data bytes", {{false, 5592377}, {true, 1}, {false, 1}, {true, 1}}, 0,
     BIG, true, PLORAT_DATA_MAX, {1, 1}},
    {"three bytes past the region", {{false, 5592378}, {true, 1}, {false, 1}, {true, 1}}, 0, BIG,
     false, 0, {}},
};

void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeRules : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeRules, SizeMarkersAndRoundTrip)
{
    const EncodeCase& c = GetParam();
    std::vector<uint8_t> in = build(c.input, c.tail);
    // The buffer is larger than the capacity given, with a guard to show nothing is written past it.
    size_t room = c.cap == BIG ? PLORAT_DATA_MAX : c.cap;
    std::vector<uint8_t> out(room + 64, 0xEE);
    size_t len = 12345;
    bool ok = producerEncodeRuns(in.data(), in.size(), out.data(), c.cap, &len);
    for (size_t i = room; i < out.size(); i++)
        ASSERT_EQ(out[i], 0xEE) << "written past the capacity at " << i;
    ASSERT_EQ(ok, c.ok);
    if (!ok)
        return;
    ASSERT_EQ(len, c.size);
    out.resize(len);

    std::vector<uint8_t> decoded;
    std::vector<unsigned> markers;
    std::string why;
    ASSERT_TRUE(referenceDecode(out, in.size() / 3, &decoded, &markers, &why)) << why;
    EXPECT_EQ(markers, c.markers);
    in.resize(in.size() / 3 * 3);
    EXPECT_TRUE(decoded == in) << "round trip differs";
}

INSTANTIATE_TEST_SUITE_P(Producer, EncodeRules, testing::ValuesIn(encodeCases),
                         [](const testing::TestParamInfo<EncodeCase>& i) {
                             std::string s;
                             for (const char* p = i.param.name; *p; p++)
                                 s += isalnum((unsigned char)*p) ? *p : '_';
                             return s;
                         });

// The bytes themselves: literals verbatim, the length little-endian after three zero bytes.
TEST(EncodeBytes, MarkerLayout)
{
    const uint8_t in[] = {0x01, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x04};
    const uint8_t want[] = {
        0x01, 0x02, 0x03,        // literal
        0, 0, 0, 0x02, 0x00,     // run marker: 2 groups
        0x00, 0x00, 0x04,        // literal whose only non-zero byte is the last
    };
    uint8_t out[32];
    size_t len = 0;
    ASSERT_TRUE(producerEncodeRuns(in, sizeof in, out, sizeof out, &len));
    ASSERT_EQ(len, sizeof want);
    EXPECT_EQ(memcmp(out, want, len), 0);

    std::vector<uint8_t> zeros(3 * 65536, 0);
    const uint8_t split[] = {0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0x01, 0x00};
    ASSERT_TRUE(producerEncodeRuns(zeros.data(), zeros.size(), out, sizeof out, &len));
    ASSERT_EQ(len, sizeof split);
    EXPECT_EQ(memcmp(out, split, len), 0);
}

// ARGB data: groups do not line up with pixels, and only group-aligned black pixels become runs.
TEST(EncodeBytes, ArgbGroupsAcrossPixels)
{
    // Three black pixels, opaque: 00 00 00 FF | 00 00 00 FF | 00 00 00 FF
    const uint8_t in[] = {0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF};
    const uint8_t want[] = {
        0, 0, 0, 0x01, 0x00,  // group 0: the first pixel's B G R
        0xFF, 0x00, 0x00,     // group 1: alpha, then B G of the second pixel
        0x00, 0xFF, 0x00,     // group 2
        0x00, 0x00, 0xFF,     // group 3
    };
    uint8_t out[32];
    size_t len = 0;
    ASSERT_TRUE(producerEncodeRuns(in, sizeof in, out, sizeof out, &len));
    ASSERT_EQ(len, sizeof want);
    EXPECT_EQ(memcmp(out, want, len), 0);
}

}  // namespace
