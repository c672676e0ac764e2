/*
 * Builds a framebuffer picture in memory and plays the viewer of the frames made from it, so that
 * a test can compare the two as packed R, G, B bytes. Drawing and reading back use one address
 * sum: offset, plus row times line length, plus column times pixel size, plus the channel's index.
 * viewerShow goes in a fixed order: magic, counter, header snapshot, checks, decoding, and the
 * acknowledgement last. A refused frame is therefore never acknowledged, and the viewer's counter
 * stays where it was.
 */
#include "screen.h"

#include "decode.h"
#include "frame.h"

#include <cstring>

FakeScreen makeScreen(uint32_t width, uint32_t height, uint32_t bytesPerPixel, uint32_t red,
                      uint32_t green, uint32_t blue, uint32_t pad, uint32_t panRows)
{
    FakeScreen s;
    s.g.width = width;
    s.g.height = height;
    s.g.bytesPerPixel = bytesPerPixel;
    // 40 pixels of 3 bytes with a pad of 8 give lines of 128 bytes.
    s.g.lineLength = width * bytesPerPixel + pad;
    s.g.offset = (size_t)panRows * s.g.lineLength;
    s.g.red = red;
    s.g.green = green;
    s.g.blue = blue;
    // Bytes that are not a channel (padding, the spare byte of 32-bit pixels) hold noise, which the
    // producer must never show.
    s.mem.assign((size_t)(height + panRows + 1) * s.g.lineLength, 0x5A);
    // Black goes into the channel bytes alone; the noise stays in the padding, the rows panned
    // past and the one extra row at the end.
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            s.set(x, y, 0, 0, 0);
    return s;
}

void FakeScreen::set(uint32_t x, uint32_t y, uint8_t r, uint8_t gr, uint8_t b)
{
    uint8_t* p = mem.data() + g.offset + (size_t)y * g.lineLength + (size_t)x * g.bytesPerPixel;
    p[g.red] = r;
    p[g.green] = gr;
    p[g.blue] = b;
}

void FakeScreen::text(uint32_t y, uint32_t seed, uint8_t r, uint8_t gr, uint8_t b)
{
    for (uint32_t x = 0; x < g.width; x++) {
        // 4 of any 11 neighbouring pixels are lit. With seed 1, x = 0 gives 13 % 11 = 2, lit, and
        // x = 1 gives 20 % 11 = 9, dark. Dark pixels are written too, so older text in the row
        // disappears.
        bool lit = ((x * 7 + seed * 13) % 11) < 4;
        set(x, y, lit ? r : 0, lit ? gr : 0, lit ? b : 0);
    }
}

std::vector<uint8_t> FakeScreen::rgb() const
{
    std::vector<uint8_t> out((size_t)g.width * g.height * 3);
    for (uint32_t y = 0; y < g.height; y++)
        for (uint32_t x = 0; x < g.width; x++) {
            const uint8_t* p = mem.data() + g.offset + (size_t)y * g.lineLength + (size_t)x * g.bytesPerPixel;
            uint8_t* o = out.data() + ((size_t)y * g.width + x) * 3;
            o[0] = p[g.red];
            o[1] = p[g.green];
            o[2] = p[g.blue];
        }
    return out;
}

// The producer's rules for black-run data: items of 3-byte literals and 5-byte markers, no marker
// of length 0, exactly `groups` groups, every byte of dataLen used.
static bool checkRuns(const uint8_t* d, size_t len, size_t groups, std::string* why)
{
    size_t pos = 0, done = 0;
    while (done < groups) {
        // pos moves only over bytes already checked to exist, so len - pos cannot wrap below zero.
        if (len - pos < 3) {
            *why = "encoded data ends inside group " + std::to_string(done);
            return false;
        }
        if (d[pos] | d[pos + 1] | d[pos + 2]) {
            pos += 3;
            done++;
            continue;
        }
        if (len - pos < 5) {
            *why = "run marker cut short";
            return false;
        }
        // The count is stored low byte first: 2C 01 after the three zeros means 300 black groups.
        size_t n = d[pos + 3] | (size_t)d[pos + 4] << 8;
        if (n == 0 || done + n > groups) {
            *why = n == 0 ? "run marker of length 0" : "run past the last group";
            return false;
        }
        pos += 5;
        done += n;
    }
    if (pos != len) {
        *why = std::to_string(len - pos) + " bytes after the last group";
        return false;
    }
    return true;
}

bool viewerShow(FakeViewer* v, ProducerRegion* r, std::string* why)
{
    why->clear();
    if (!hasMagic(r->hdr)) {
        *why = "no magic";
        return false;
    }
    uint64_t frames = loadFrames(r->hdr);
    // An empty *why tells the caller that there was merely nothing new.
    if (v->started && frames == v->last)
        return false;
    PLORATHeader h;
    snapshotHeader(r->hdr, &h);
    if (checkFrame(h, 0, 0) != FRAME_OK || h.stride != h.width) {
        *why = "frame the viewer refuses";
        return false;
    }
    const size_t pixels = (size_t)h.width * h.height, rgb = pixels * 3;
    const uint8_t* data = r->data;
    if (v->picture.size() != rgb)
        v->picture.assign(rgb, 0);

    switch (h.frameType) {
    case FRAME_TYPE_XOR: {
        if (h.compType != FRAME_COMP_BLACK_RLE) {
            *why = "XOR frame not black-run encoded";
            return false;
        }
        if (!checkRuns(data, h.dataLen, pixels, why))
            return false;
        std::vector<uint8_t> buf(rgb, 0);
        compFunc_BLACK_RLE(buf.data(), data, rgb, PLORAT_DATA_MAX);
        // A key frame is XORed onto black and so gives the picture itself. A delta turns 0xAA into
        // 0x10 by carrying 0xBA.
        if (frames == 1)
            v->picture.assign(rgb, 0);
        for (size_t i = 0; i < rgb; i++)
            v->picture[i] ^= buf[i];
        break;
    }
    case FRAME_TYPE_RGB:
        if (h.compType != FRAME_COMP_NONE || h.dataLen != rgb) {
            *why = "RGB frame not plain or of the wrong length";
            return false;
        }
        memcpy(v->picture.data(), data, rgb);
        break;
    case FRAME_TYPE_ARGB:
        if (h.compType != FRAME_COMP_NONE || h.dataLen != pixels * 4) {
            *why = "ARGB frame not plain or of the wrong length";
            return false;
        }
        for (size_t i = 0; i < pixels; i++) {
            const uint8_t* p = data + 4 * i;
            if (p[3] != 0xFF) {
                *why = "ARGB pixel " + std::to_string(i) + " not opaque";
                return false;
            }
            // ARGB pixels lie in memory as B, G, R, A, hence the reversed indexes.
            v->picture[3 * i] = p[2];
            v->picture[3 * i + 1] = p[1];
            v->picture[3 * i + 2] = p[0];
        }
        break;
    default:
        *why = "frame type " + std::to_string(h.frameType);
        return false;
    }
    // Acknowledged only once the picture is complete, with the counter read before the header was
    // copied.
    storeClientFrame(r->hdr, frames);
    v->last = frames;
    v->started = true;
    return true;
}
