// A framebuffer picture in memory, laid out as a driver would (channel order, depth, line padding,
// panning offset), and a viewer that reads the region as the real one does, for the guest
// producer's tests.
#pragma once

#include "guest.h"

#include <cstdint>
#include <string>
#include <vector>

struct FakeScreen {
    FbGeometry g;
    std::vector<uint8_t> mem;  // the whole mapping

    void set(uint32_t x, uint32_t y, uint8_t r, uint8_t gr, uint8_t b);
    // A row of "text": pixels lit in a pattern that depends on `seed`, in the given colour.
    void text(uint32_t y, uint32_t seed, uint8_t r, uint8_t gr, uint8_t b);
    // The picture as R, G, B bytes, rows packed.
    std::vector<uint8_t> rgb() const;
    const uint8_t* base() const { return mem.data(); }
};

// Geometry of `bytesPerPixel` (3 or 4) with the channels at the given byte indexes, `pad` bytes at
// the end of each line and `panRows` lines above the visible picture.
FakeScreen makeScreen(uint32_t width, uint32_t height, uint32_t bytesPerPixel, uint32_t red,
                      uint32_t green, uint32_t blue, uint32_t pad = 0, uint32_t panRows = 0);

// The viewer's side of the region, as far as the picture goes: takes a frame whose counter differs
// from the one shown last (any frame at its start), decodes it with the viewer's own decoder,
// combines XOR frames with its picture (cleared for counter 1) and acknowledges in clientFrame.
struct FakeViewer {
    std::vector<uint8_t> picture;  // R, G, B
    uint64_t last = 0;
    bool started = false;
};

// Shows the region's frame if it is new. True when it showed one; *why says what was wrong when a
// frame breaks the producer's rules (the frame is then not shown and the test fails on it).
bool viewerShow(FakeViewer* v, ProducerRegion* r, std::string* why);
