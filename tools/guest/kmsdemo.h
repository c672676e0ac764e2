// The pictures of the KMS test client (plorat-guest-kmsdemo): frame n is a function of n and the
// pixel's place alone, so that whoever receives a frame can tell its number and rebuild the whole
// picture the client drew. Header only: the static client in the guest and the host's tests share it.
#pragma once

#include <cstddef>
#include <cstdint>

// The number stands in the top rows as 32 cells of 16 x 16 pixels, most significant bit first;
// a band 64 rows high moves with the number over a still background, so that a frame changes some
// rows and keeps others.
inline constexpr uint32_t KMSDEMO_CELL = 16;
inline constexpr uint32_t KMSDEMO_BITS = 32;
inline constexpr uint32_t KMSDEMO_ONE = 0xFFFFFF, KMSDEMO_ZERO = 0x202020;
inline constexpr uint32_t KMSDEMO_BAND = 64;
// The smallest screen the pattern fits.
inline constexpr uint32_t KMSDEMO_MIN_WIDTH = KMSDEMO_CELL * KMSDEMO_BITS;
inline constexpr uint32_t KMSDEMO_MIN_HEIGHT = 2 * KMSDEMO_CELL + 2 * KMSDEMO_BAND;

// Pixel (x, y) of frame n on a w x h screen, as 0x00RRGGBB.
inline uint32_t kmsDemoPixel(uint32_t n, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (y < KMSDEMO_CELL && x < KMSDEMO_MIN_WIDTH)
        return (n >> (KMSDEMO_BITS - 1 - x / KMSDEMO_CELL) & 1) ? KMSDEMO_ONE : KMSDEMO_ZERO;
    const uint32_t room = h - 2 * KMSDEMO_CELL - KMSDEMO_BAND;
    const uint32_t top = 2 * KMSDEMO_CELL + (n * 37) % room;
    if (y >= top && y < top + KMSDEMO_BAND)
        return ((n * 53 + x) & 0xFF) << 16 | ((n * 97) & 0xFF) << 8 | ((n * 151 + y) & 0xFF);
    return (x * 255 / w) << 16 | (y * 255 / h) << 8 | ((x ^ y) & 0xFF);
}

// The number in a picture of R, G, B bytes (rows packed), or false when the top rows hold no number.
inline bool kmsDemoNumber(const uint8_t* rgb, uint32_t w, uint32_t h, uint32_t* n)
{
    if (w < KMSDEMO_MIN_WIDTH || h < KMSDEMO_MIN_HEIGHT)
        return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < KMSDEMO_BITS; i++) {
        const uint8_t* p = rgb + ((size_t)(KMSDEMO_CELL / 2) * w + i * KMSDEMO_CELL + KMSDEMO_CELL / 2) * 3;
        uint32_t px = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        if (px != KMSDEMO_ONE && px != KMSDEMO_ZERO)
            return false;
        v = v << 1 | (px == KMSDEMO_ONE);
    }
    *n = v;
    return true;
}
