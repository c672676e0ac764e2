#include "frame.h"

#include <atomic>
#include <cstring>

bool hasMagic(const PLORATHeader* live)
{
    return memcmp(live->magic, PLORAT_MAGIC, PLORAT_MAGIC_LEN) == 0;
}

uint64_t loadFrames(const PLORATHeader* live)
{
    auto* p = const_cast<uint64_t*>(&live->frames);
    return std::atomic_ref<uint64_t>(*p).load(std::memory_order_acquire);
}

void snapshotHeader(const PLORATHeader* live, PLORATHeader* out)
{
    // Ordered after the counter by the acquire load in loadFrames, which every pass makes first.
    memcpy(out, live, sizeof *out);
}

void storeClientFrame(PLORATHeader* live, uint64_t frames)
{
    std::atomic_ref<uint64_t>(live->clientFrame).store(frames, std::memory_order_release);
}

void publishFrames(PLORATHeader* live, uint64_t frames)
{
    std::atomic_ref<uint64_t>(live->frames).store(frames, std::memory_order_release);
}

uint32_t bytesPerPixel(uint32_t frameType)
{
    switch (frameType) {
    case FRAME_TYPE_ARGB:
    case FRAME_TYPE_ARGB10:
        return 4;
    case FRAME_TYPE_RGB:
    case FRAME_TYPE_XOR:
        return 3;
    default:
        return 0;
    }
}

// The YUV420P planes as the texture update reads them: Y has h rows of w samples, s apart; U and V
// have (h+1)/2 rows of (w+1)/2 samples, s/2 apart, from w*h and w*h + (w*h)/4.
// Products of three 32-bit fields can pass 64 bits: work in 128 and saturate.
typedef unsigned __int128 u128;

static uint64_t saturate(u128 v)
{
    return v > (u128)UINT64_MAX ? UINT64_MAX : (uint64_t)v;
}

static u128 yuvBytesRead(u128 w, u128 h, u128 s)
{
    u128 p = w * h;
    u128 counted = p + 2 * (p / 4);
    u128 yEnd = (h - 1) * s + w;
    u128 cRows = (h + 1) / 2, cCols = (w + 1) / 2, cPitch = s / 2;
    u128 vEnd = p + p / 4 + (cRows - 1) * cPitch + cCols;
    u128 end = counted;
    if (yEnd > end)
        end = yEnd;
    if (vEnd > end)
        end = vEnd;
    return end;
}

uint64_t frameBytesRead(const PLORATHeader& h)
{
    u128 w = h.width, ht = h.height, s = h.stride;
    switch (h.frameType) {
    case FRAME_TYPE_ARGB:
        return saturate(s * ht * 4);
    case FRAME_TYPE_RGB:
    case FRAME_TYPE_XOR:
        return saturate(s * ht * 3);
    case FRAME_TYPE_YUV420P:
        return (w == 0 || ht == 0) ? 0 : saturate(yuvBytesRead(w, ht, s));
    case FRAME_TYPE_ARGB10:
        return ht == 0 ? 0 : saturate((ht - 1) * s * 4 + w * 4);
    default:
        return 0;
    }
}

uint64_t frameDecodedBytes(const PLORATHeader& h)
{
    switch (h.frameType) {
    case FRAME_TYPE_ARGB:
    case FRAME_TYPE_RGB:
    case FRAME_TYPE_XOR:
        return saturate((u128)h.stride * h.height * bytesPerPixel(h.frameType));
    default:
        return 0;
    }
}

uint32_t frameSizeLimit(int rendererMax)
{
    uint32_t limit = rendererMax > 0 ? (uint32_t)rendererMax : PLORAT_TEXTURE_CEILING;
    return limit < PLORAT_WINDOW_MAX ? limit : PLORAT_WINDOW_MAX;
}

uint64_t regionDataBytes = PLORAT_DATA_MAX;

FrameVerdict checkFrame(const PLORATHeader& h, uint32_t maxWidth, uint32_t maxHeight)
{
    if (h.frameType == FRAME_TYPE_INVALID || h.frameType >= FRAME_TYPE_MAX)
        return FRAME_BAD_TYPE;
    if (h.compType >= FRAME_COMP_MAX)
        return FRAME_BAD_COMP;
    if (h.width == 0 || h.height == 0)
        return FRAME_BAD_SIZE;
    if ((maxWidth && h.width > maxWidth) || (maxHeight && h.height > maxHeight))
        return FRAME_BAD_SIZE;
    if (h.stride < h.width)
        return FRAME_BAD_STRIDE;
    // Only ARGB10 is read row by row; the others are laid into a width-sized texture as one run.
    if (h.frameType != FRAME_TYPE_ARGB10 && h.stride != h.width)
        return FRAME_BAD_STRIDE;
    if (frameBytesRead(h) > regionDataBytes)
        return FRAME_TOO_LARGE;
    // The chroma planes start at w*h and w*h + (w*h)/4 and hold (w+1)/2 x (h+1)/2 samples each, rows
    // s/2 apart: with an odd width or height they overlap one another (or, at width 1, every chroma
    // row is the same), so such a frame cannot be shown as it was meant.
    if (h.frameType == FRAME_TYPE_YUV420P && ((h.width | h.height) & 1))
        return FRAME_ODD_SIZE;
    return FRAME_OK;
}

const char* frameVerdictText(FrameVerdict v)
{
    switch (v) {
    case FRAME_OK: return "ok";
    case FRAME_BAD_TYPE: return "unknown frame type";
    case FRAME_BAD_COMP: return "unknown encoding";
    case FRAME_BAD_SIZE: return "width or height out of range";
    case FRAME_BAD_STRIDE: return "stride does not match width";
    case FRAME_TOO_LARGE: return "frame data runs past the region";
    case FRAME_ODD_SIZE: return "YUV420P needs an even width and height";
    }
    return "?";
}
