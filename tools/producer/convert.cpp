// Pixel conversion from an RGB picture into the frame data of every frame type, and the whole path
// of one picture into the region (convert, encode, write).
#include "producer.h"

#include "diag.h"
#include "frame.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// One frame type's conversion. `out` holds exactly frameBytesRead bytes for the frame.
typedef void (*ConvFunc)(const ProducerPicture* pic, const ProducerPicture* prev, uint32_t stride,
                         uint8_t* out);

// Stores each pixel as the bytes blue, green, red, 0xFF, which read as a little-endian word give
// 0xFFRRGGBB.
static void convFunc_ARGB(const ProducerPicture* pic, const ProducerPicture*, uint32_t, uint8_t* out)
{
    size_t n = (size_t)pic->width * pic->height;
    const uint8_t* s = pic->rgb;
    for (size_t i = 0; i < n; i++, s += 3, out += 4) {
        out[0] = s[2];
        out[1] = s[1];
        out[2] = s[0];
        out[3] = 0xFF;
    }
}

static void convFunc_RGB(const ProducerPicture* pic, const ProducerPicture*, uint32_t, uint8_t* out)
{
    memcpy(out, pic->rgb, (size_t)pic->width * pic->height * 3);
}

// Without a previous picture the output is the picture itself, which equals its change from black.
// With one, unchanged bytes become zero, and these are what the run encoder can shorten.
static void convFunc_XOR(const ProducerPicture* pic, const ProducerPicture* prev, uint32_t,
                         uint8_t* out)
{
    size_t n = (size_t)pic->width * pic->height * 3;
    if (!prev) {
        memcpy(out, pic->rgb, n);
        return;
    }
    for (size_t i = 0; i < n; i++)
        out[i] = pic->rgb[i] ^ prev->rgb[i];
}

// Widens 8 bits to 10 by repeating the top two bits at the bottom, so both ends of the range are
// reached: 0 stays 0, and 255 gives 1020 | 3 = 1023.
static uint32_t tenBits(uint8_t v)
{
    return (uint32_t)v << 2 | v >> 6;
}

// Writing byte by byte keeps the layout independent of the host's byte order and of the alignment
// of `p`.
static void putLE32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static void convFunc_ARGB10(const ProducerPicture* pic, const ProducerPicture*, uint32_t stride,
                            uint8_t* out)
{
    const uint8_t* s = pic->rgb;
    for (uint32_t y = 0; y < pic->height; y++) {
        // Only the output has a stride; the source rows are packed, so `s` simply runs on from one
        // row into the next.
        uint8_t* row = out + (size_t)y * stride * 4;
        for (uint32_t x = 0; x < pic->width; x++, s += 3)
            putLE32(row + (size_t)x * 4,
                    3u << 30 | tenBits(s[0]) << 20 | tenBits(s[1]) << 10 | tenBits(s[2]));
        // The last row ends at the width: the viewer reads no further.
        if (y + 1 < pic->height)
            for (uint32_t x = pic->width; x < stride; x++)
                putLE32(row + (size_t)x * 4, PRODUCER_ARGB10_PAD);
    }
}

// Limited-range Y'CbCr from full-range R'G'B' with the luma weights kr and kb.
struct YuvMatrix {
    double kr, kb;
};

// Clamps before the narrowing cast, which would otherwise wrap: 256 would become 0.
static uint8_t clampRound(double v)
{
    v = std::lround(v);
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Takes components from 0 to 255 and skips each output whose pointer is null, so luma and chroma
// can be computed in separate passes. `l` is the luma scaled to 0..1. White gives Y = 16 + 219 =
// 235 with U and V at 128. Pure blue has l = kb, so the divisor 2 * (1 - kb) brings its U to 128 +
// 112 = 240, the top of the range.
static void rgbToYuv(const YuvMatrix& m, double r, double g, double b, uint8_t* y, uint8_t* u,
                     uint8_t* v)
{
    double kg = 1.0 - m.kr - m.kb;
    double l = (m.kr * r + kg * g + m.kb * b) / 255.0;
    if (y)
        *y = clampRound(16.0 + 219.0 * l);
    if (u)
        *u = clampRound(128.0 + 224.0 * (b / 255.0 - l) / (2.0 * (1.0 - m.kb)));
    if (v)
        *v = clampRound(128.0 + 224.0 * (r / 255.0 - l) / (2.0 * (1.0 - m.kr)));
}

// The planes as the viewer hands them to the YV12 texture: Y of h rows of w samples; U at w * h and V
// at w * h + (w * h) / 4, each of h / 2 rows of w / 2 samples, w / 2 apart. Odd sizes are refused
// before this (checkFrame): their chroma planes would overlap.
static void convFunc_YUV420P(const ProducerPicture* pic, const ProducerPicture*, uint32_t,
                             uint8_t* out)
{
    // SDL's automatic choice for YUV textures: BT.601 up to 576 rows, BT.709 above.
    YuvMatrix m = pic->height <= 576 ? YuvMatrix{0.299, 0.114} : YuvMatrix{0.2126, 0.0722};
    uint32_t w = pic->width, h = pic->height;
    size_t p = (size_t)w * h;
    for (size_t i = 0; i < p; i++) {
        const uint8_t* s = pic->rgb + 3 * i;
        rgbToYuv(m, s[0], s[1], s[2], out + i, nullptr, nullptr);
    }
    // With even sizes the rounding up changes nothing, and `cw` equals `pitch`. A 4x2 picture has
    // p = 8: Y fills bytes 0 to 7, U bytes 8 and 9, V bytes 10 and 11.
    uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    size_t pitch = w / 2;
    uint8_t* uPlane = out + p;
    uint8_t* vPlane = out + p + p / 4;
    for (int plane = 0; plane < 2; plane++) {
        uint8_t* base = plane == 0 ? uPlane : vPlane;
        for (uint32_t cy = 0; cy < ch; cy++)
            for (uint32_t cx = 0; cx < cw; cx++) {
                // Averages the RGB values of a 2x2 block and converts the mean once. `n` counts
                // the pixels actually added, so the division holds for a block cut off at an edge
                // too.
                double r = 0, g = 0, b = 0;
                int n = 0;
                for (uint32_t y = 2 * cy; y < h && y < 2 * cy + 2; y++)
                    for (uint32_t x = 2 * cx; x < w && x < 2 * cx + 2; x++, n++) {
                        const uint8_t* s = pic->rgb + 3 * ((size_t)y * w + x);
                        r += s[0];
                        g += s[1];
                        b += s[2];
                    }
                uint8_t* dst = base + cy * pitch + cx;
                rgbToYuv(m, r / n, g / n, b / n, nullptr, plane == 0 ? dst : nullptr,
                         plane == 1 ? dst : nullptr);
            }
    }
}

// Indexed by frame type, so the order must follow the type numbers. The null entry makes
// producerConvert refuse type 0.
static const ConvFunc convFuncs[FRAME_TYPE_MAX] = {
    nullptr, convFunc_ARGB, convFunc_RGB, convFunc_YUV420P, convFunc_ARGB10, convFunc_XOR,
};

// Makes every check before the first byte is written, so a refusal leaves `out` and `*outLen`
// untouched.
bool producerConvert(uint32_t frameType, const ProducerPicture* pic, const ProducerPicture* prev,
                     uint32_t stride, uint8_t* out, size_t cap, size_t* outLen)
{
    if (frameType >= FRAME_TYPE_MAX || !convFuncs[frameType]) {
        DIAG('E', "no conversion for frame type %u", frameType);
        return false;
    }
    if (stride == 0)
        stride = pic->width;
    // The data made here is always plain, whatever the frame will be marked as; encoding is a
    // later step of the caller.
    ProducerFormat f = {frameType, FRAME_COMP_NONE, pic->width, pic->height, stride};
    PLORATHeader h;
    FrameVerdict v = producerHeader(&f, &h);
    if (v != FRAME_OK) {
        DIAG('E', "cannot convert %ux%u stride %u to frame type %u: %s", h.width, h.height, stride,
             frameType, frameVerdictText(v));
        return false;
    }
    // The XOR conversion walks both pictures with the size of `pic`, so a smaller `prev` would be
    // read past its end. The other types ignore `prev`.
    if (frameType == FRAME_TYPE_XOR && prev &&
        (prev->width != pic->width || prev->height != pic->height)) {
        DIAG('E', "previous picture %ux%u differs from %ux%u", prev->width, prev->height,
             pic->width, pic->height);
        return false;
    }
    // The conversion functions receive no capacity, so this comparison is what keeps them inside
    // the buffer.
    uint64_t n = frameBytesRead(h);
    if (n > cap) {
        DIAG('E', "frame data of %llu bytes exceeds the buffer's %zu", (unsigned long long)n, cap);
        return false;
    }
    convFuncs[frameType](pic, prev, stride, out);
    *outLen = n;
    return true;
}

// Plain data is converted straight into the region; encoded data goes through a scratch buffer
// first. Either way producerWriteFrame comes last, once the data is complete.
bool producerWritePicture(ProducerRegion* r, uint32_t frameType, uint32_t compType, uint32_t stride,
                          const ProducerPicture* pic, const ProducerPicture* prev, uint8_t* scratch,
                          uint64_t counter)
{
    if (!r->base) {
        DIAG('E', "region is not open");
        return false;
    }
    ProducerFormat f = {frameType, compType, pic->width, pic->height,
                        stride ? stride : pic->width};
    // Check the header first, so that a frame refused leaves the region's data as it was.
    PLORATHeader h;
    FrameVerdict v = producerHeader(&f, &h);
    if (v != FRAME_OK) {
        DIAG('E', "refusing frame type %u encoding %u %ux%u stride %u: %s", h.frameType, h.compType,
             h.width, h.height, h.stride, frameVerdictText(v));
        return false;
    }

    size_t len = 0;
    // A type that is not run-encoded takes the plain path even when black-run was asked for, yet
    // `f` still carries the requested compType into the header.
    if (compType != FRAME_COMP_BLACK_RLE || !producerTypeEncoded(frameType)) {
        if (!producerConvert(frameType, pic, prev, f.stride, r->data, PLORAT_DATA_MAX, &len))
            return false;
        return producerWriteFrame(r, &f, r->data, len, counter);
    }

    // Stays null when the caller supplies `scratch`, so the free below releases only a buffer
    // allocated here. A caller's scratch must hold PLORAT_DATA_MAX bytes, the capacity passed to
    // the conversion.
    uint8_t* own = nullptr;
    if (!scratch) {
        own = (uint8_t*)malloc(PLORAT_DATA_MAX);
        if (!own) {
            DIAG('E', "out of memory for %zu bytes", PLORAT_DATA_MAX);
            return false;
        }
        scratch = own;
    }
    size_t plain = 0;
    bool ok = producerConvert(frameType, pic, prev, f.stride, scratch, PLORAT_DATA_MAX, &plain);
    // An encoding that does not fit is an error here, with no fallback to plain data such as
    // writeFrame in main.cpp has.
    if (ok && !producerEncodeRuns(scratch, plain, r->data, PLORAT_DATA_MAX, &len)) {
        DIAG('E', "encoded frame of %ux%u does not fit the region's %zu bytes", f.width, f.height,
             PLORAT_DATA_MAX);
        ok = false;
    }
    free(own);
    return ok && producerWriteFrame(r, &f, r->data, len, counter);
}
