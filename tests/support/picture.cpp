/*
 * Owns a producer picture from allocation to release and writes and reads its pixels as packed
 * 0x00RRGGBB values. The seeded constructor allocates through the plain one, then has busyPattern
 * draw through fill.
 */
#include "picture.h"

Picture::Picture(uint32_t w, uint32_t h)
{
    producerPictureAlloc(&p, w, h);
}

Picture::Picture(uint32_t w, uint32_t h, uint32_t seed) : Picture(w, h)
{
    busyPattern(*this, seed);
}

Picture::~Picture()
{
    producerPictureFree(&p);
}

void Picture::fill(const std::function<uint32_t(uint32_t, uint32_t)>& f)
{
    // Without pixel memory there is nothing to draw on.
    if (!p.rgb)
        return;
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint32_t v = f(x, y);
            // Three bytes per pixel, rows packed: in a picture 4 wide, (2, 1) starts at byte (1 *
            // 4 + 2) * 3 = 18.
            uint8_t* px = p.rgb + ((size_t)y * p.width + x) * 3;
            px[0] = (uint8_t)(v >> 16);
            px[1] = (uint8_t)(v >> 8);
            px[2] = (uint8_t)v;
        }
}

uint32_t Picture::rgb(uint32_t x, uint32_t y) const
{
    const uint8_t* px = p.rgb + ((size_t)y * p.width + x) * 3;
    return (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2];
}

void busyPattern(Picture& pic, uint32_t seed)
{
    pic.fill([seed](uint32_t x, uint32_t y) {
        // The remainder plus 1 keeps each channel within 1 to 254. With seed 0, (0, 0) gives 1, 1,
        // 1 and (1, 0) gives 38, 6, 72.
        uint32_t r = (x * 37 + y * 11 + seed) % 254 + 1;
        uint32_t g = (x * 5 + y * 53 + seed * 3) % 254 + 1;
        uint32_t b = (x * 71 + y * 29 + seed * 7) % 254 + 1;
        return r << 16 | g << 8 | b;
    });
}
