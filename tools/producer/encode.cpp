// The black-run encoder: literals for groups that hold a non-zero byte, run markers for the rest.
#include "producer.h"

#include <cstring>

static bool isZeroGroup(const uint8_t* g)
{
    return (g[0] | g[1] | g[2]) == 0;
}

// Splits a run too long for the 16-bit length into several markers: 70000 groups become one of
// 65535 and one of 4465, the latter stored as 0x71, 0x11. Zero groups write nothing.
bool producerPutRuns(uint8_t* dst, size_t cap, size_t* pos, uint64_t groups)
{
    while (groups > 0) {
        uint16_t n = groups > 0xFFFF ? 0xFFFF : (uint16_t)groups;
        // `*pos` never passes `cap`, so the subtraction cannot wrap.
        if (cap - *pos < sizeof(RLEHeader))
            return false;
        uint8_t* m = dst + *pos;
        m[0] = m[1] = m[2] = 0;
        m[3] = (uint8_t)(n & 0xFF);  // RLEHeader: three zero bytes, then the length little-endian
        m[4] = (uint8_t)(n >> 8);
        *pos += sizeof(RLEHeader);
        groups -= n;
    }
    return true;
}

bool producerEncodeRuns(const uint8_t* src, size_t len, uint8_t* dst, size_t cap, size_t* outLen)
{
    if (cap > PLORAT_DATA_MAX)
        cap = PLORAT_DATA_MAX;
    size_t groups = len / 3, pos = 0, run = 0;
    for (size_t i = 0; i < groups; i++) {
        const uint8_t* g = src + 3 * i;
        if (isZeroGroup(g)) {
            run++;
            continue;
        }
        // The pending run must go out before the literal to keep the order. A literal is never all
        // zero, so three zero bytes always mean a marker.
        if (!producerPutRuns(dst, cap, &pos, run))
            return false;
        run = 0;
        if (cap - pos < 3)
            return false;
        memcpy(dst + pos, g, 3);
        pos += 3;
    }
    if (!producerPutRuns(dst, cap, &pos, run))
        return false;
    *outLen = pos;
    return true;
}
