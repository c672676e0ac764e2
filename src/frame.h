// What a region header means: access to the live header under the commit rule, the pass's snapshot,
// and whether the frame it describes can be shown.
#pragma once

#include "PLORATHeader.h"

#include <cstdint>

// True when all 17 bytes of the magic, the NUL included, are in place.
bool hasMagic(const PLORATHeader* live);

// The producer's counter, read once with acquire order: header fields and data read after it are
// at least as new as the counter.
uint64_t loadFrames(const PLORATHeader* live);

// One copy of the 72-byte header, taken after loadFrames. Everything a pass decides is decided from
// this copy.
void snapshotHeader(const PLORATHeader* live, PLORATHeader* out);

// The viewer's acknowledgement, written once per frame shown, after the frame is on screen.
void storeClientFrame(PLORATHeader* live, uint64_t frames);

// The producer's side of the commit rule: everything written before becomes visible with the counter.
void publishFrames(PLORATHeader* live, uint64_t frames);

// Bytes per pixel of the packed types (ARGB, RGB, XOR, ARGB10); 0 for YUV420P and unknown types.
uint32_t bytesPerPixel(uint32_t frameType);

// Bytes the viewer reads from the frame data for this header, before any encoding, with every
// product in 64 bits. 0 for a frame type outside the table.
uint64_t frameBytesRead(const PLORATHeader& h);

// Bytes a decoder fills in the texture-sized buffer for the types that use one (ARGB, RGB, XOR).
uint64_t frameDecodedBytes(const PLORATHeader& h);

enum FrameVerdict {
    FRAME_OK = 0,
    FRAME_BAD_TYPE,     // frameType outside the table
    FRAME_BAD_COMP,     // compType outside the table
    FRAME_BAD_SIZE,     // width or height 0, or beyond the renderer's texture limit
    FRAME_BAD_STRIDE,   // stride below width, or not equal to it where the type needs that
    FRAME_TOO_LARGE,    // the data would run past the end of the region
    FRAME_ODD_SIZE,     // YUV420P with an odd width or height: its chroma planes overlap
};

// The largest window the X protocol can size (its dimensions are 16-bit; SDL passes them on as they
// are, so a wider window fails or wraps).
inline constexpr uint32_t PLORAT_WINDOW_MAX = 32767;
// The ceiling where a renderer reports no texture limit of its own (SDL's software renderer).
inline constexpr uint32_t PLORAT_TEXTURE_CEILING = 16384;

// The largest width or height a frame may have on a renderer that reports `rendererMax` (0 or less:
// none): the smallest of that, the window system's limit, and the ceiling where none is reported.
uint32_t frameSizeLimit(int rendererMax);

// Bytes of frame data behind the header in the mapped region: PLORAT_DATA_MAX for the 16 MiB region
// the viewer maps; less only where a smaller region is mapped (the fuzz target maps one the size of
// its input). Set before the render loop starts; read by the main thread.
extern uint64_t regionDataBytes;

// Whether a header describes a frame that can be shown within the given texture limits.
// maxWidth or maxHeight 0 means no limit (the producer's own check; the viewer passes frameSizeLimit).
FrameVerdict checkFrame(const PLORATHeader& h, uint32_t maxWidth, uint32_t maxHeight);

const char* frameVerdictText(FrameVerdict v);
