// Pictures for the tests that show frames through the real viewer: the producer's RGB picture with an
// owner, a fill and a pixel read.
#pragma once

#include "producer.h"

#include <cstdint>
#include <functional>

struct Picture {
    ProducerPicture p{};
    // A black picture.
    Picture(uint32_t w, uint32_t h);
    // A picture whose pixels all differ from their neighbours and hold no zero channel, so that a
    // shifted row, a swapped channel or a lost byte shows; `seed` makes one such picture differ from
    // another.
    Picture(uint32_t w, uint32_t h, uint32_t seed);
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    // Sets every pixel to f(x, y), as 0x00RRGGBB.
    void fill(const std::function<uint32_t(uint32_t, uint32_t)>& f);
    // The pixel at (x, y) as 0x00RRGGBB.
    uint32_t rgb(uint32_t x, uint32_t y) const;
};

// Fills `pic` with the pattern of the seeded constructor.
void busyPattern(Picture& pic, uint32_t seed);
