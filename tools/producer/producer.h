// The frame producer's core: writes frames into a shared region the way a guest's producer must,
// so that the viewer can be driven and checked from the host. Used by the program plorat-producer
// and by the tests of the viewer. Every function reports its own failure with one diagnostic line,
// except where a comment says otherwise. Nothing here is thread-safe on its own: one thread writes
// a region at a time.
#pragma once

#include "PLORATHeader.h"
#include "frame.h"

#include <csignal>
#include <cstddef>
#include <cstdint>

// ---- The region ----------------------------------------------------------------------------

struct ProducerRegion {
    uint8_t* base;      // PLORAT_REGION_SIZE bytes mapped shared; nullptr while closed
    PLORATHeader* hdr;  // the header at the start of the mapping
    uint8_t* data;      // frame data, PLORAT_HEADER_SIZE bytes into the mapping
};

// Opens the POSIX shared-memory object "/NAME", creating it with mode 0666 under a zero file-creation
// mask when it is missing, sets its size to 16 MiB when it differs, and maps all of it shared.
// `name` is given without the leading '/'; it must not be empty, ".", ".." or hold a '/'.
bool producerOpen(ProducerRegion* r, const char* name);
// Unmaps the region. The object stays, with everything written into it. Safe on a closed region.
void producerClose(ProducerRegion* r);
// Removes the object "/NAME" (tests clean up with it). False when it could not be removed.
bool producerRemove(const char* name);

// ---- Writing frames ------------------------------------------------------------------------

struct ProducerFormat {
    uint32_t frameType;  // FrameType
    uint32_t compType;   // FrameComp
    uint32_t width;
    uint32_t height;
    uint32_t stride;     // pixels from one row's start to the next
};

// The header a frame of format `f` carries: the magic, version 1 and the five fields of `f`; dataLen
// and both counters 0. Returns the viewer's verdict on it (without a texture limit); prints nothing.
FrameVerdict producerHeader(const ProducerFormat* f, PLORATHeader* h);

// True for the types whose data the viewer expands from run markers (ARGB, RGB, XOR); YUV420P and
// ARGB10 data is read as stored whatever compType says.
bool producerTypeEncoded(uint32_t frameType);

// Writes one frame by the producer's rules: `len` bytes of frame data at offset 72, then magic,
// version 1, frameType, compType, width, height, stride and dataLen = len, then the counter with a
// release store. Refuses (before writing anything) a format the viewer would refuse, plain data whose
// length is not exactly what the viewer reads, and encoded data beyond the region's data bytes.
// `data` may be the region's own data area (r->data), for data built in place.
bool producerWriteFrame(ProducerRegion* r, const ProducerFormat* f, const void* data, size_t len,
                        uint64_t counter);

// For hostile-guest tests: writes `len` raw bytes at offset 72, then the producer's fields of
// `fields` (magic, version, frameType, compType, width, height, stride, dataLen) as they stand, even
// when invalid, then the counter. `frames` and `clientFrame` of `fields` are ignored. Only `len`
// is checked, so that nothing is written past the region.
bool producerWriteRaw(ProducerRegion* r, const PLORATHeader* fields, const void* data, size_t len,
                      uint64_t counter);

// ---- Pacing --------------------------------------------------------------------------------

// The viewer's acknowledgement: the counter of the last frame it showed (acquire load).
uint64_t producerClientFrame(const ProducerRegion* r);

// Waits until clientFrame equals `counter`. True once it does; false when `timeoutMs` passed first
// or when `*stop` (may be nullptr) became non-zero. Prints nothing: a time-out is not a fault.
bool producerWaitClient(const ProducerRegion* r, uint64_t counter, uint32_t timeoutMs,
                        const volatile sig_atomic_t* stop);

// ---- The black-run encoder -----------------------------------------------------------------

// Encodes `len` unencoded bytes taken as len / 3 groups of 3 bytes (one or two bytes left over are not
// represented: the viewer never writes them). A group of three zero bytes always goes into a run; a
// run is written as markers of at most 65,535 groups, never one of length 0; the other groups are
// copied as 3-byte literals. Capacity is min(cap, PLORAT_DATA_MAX). True with the encoded size in
// *outLen; false, printing nothing, when the result would not fit (the caller may write plain data).
bool producerEncodeRuns(const uint8_t* src, size_t len, uint8_t* dst, size_t cap, size_t* outLen);
// Appends at dst + *pos the run markers for `groups` all-zero groups: at most 65,535 groups each,
// none of length 0. False, printing nothing, when they do not fit below `cap` (*pos then stands after
// the markers that did).
bool producerPutRuns(uint8_t* dst, size_t cap, size_t* pos, uint64_t groups);

// ---- Pictures and conversion ---------------------------------------------------------------

// A picture of R, G, B bytes, rows packed: width * height * 3 bytes.
struct ProducerPicture {
    uint32_t width;
    uint32_t height;
    uint8_t* rgb;
};

inline constexpr uint64_t PRODUCER_PICTURE_MAX_PIXELS = 16u * 1024 * 1024;

// Allocates a black picture; false for a size of 0 or above PRODUCER_PICTURE_MAX_PIXELS.
bool producerPictureAlloc(ProducerPicture* pic, uint32_t width, uint32_t height);
void producerPictureFree(ProducerPicture* pic);

// The ARGB10 value written into the pixels that lie between `width` and `stride` on each row, which
// the viewer must never show: opaque magenta.
inline constexpr uint32_t PRODUCER_ARGB10_PAD = 0xFFF003FFu;

// Converts `pic` into the frame data of `frameType`, unencoded, exactly as many bytes as the viewer
// reads for it (frameBytesRead), into `out` of `cap` bytes; the size goes to *outLen.
// - ARGB: B, G, R, 255 per pixel. RGB: as is.
// - YUV420P: the Y plane, then U, then V at half width and height (each chroma sample from the mean
//   of its 2 x 2 pixels), limited range; BT.601 for heights up to 576, BT.709 above. The width and
//   the height must be even.
// - ARGB10: alpha 3 and 10-bit channels (v << 2 | v >> 6); rows `stride` pixels apart, the pixels
//   beyond the width set to PRODUCER_ARGB10_PAD.
// - XOR: the bytes of `pic` exclusive-or those of `prev` (same size), or `pic` itself when `prev` is
//   nullptr: the frame with counter 1 carries the whole picture.
// `stride` 0 means the width; every type but ARGB10 needs stride = width.
bool producerConvert(uint32_t frameType, const ProducerPicture* pic, const ProducerPicture* prev,
                     uint32_t stride, uint8_t* out, size_t cap, size_t* outLen);

// Converts, encodes (when compType is FRAME_COMP_BLACK_RLE and the type is one the viewer expands)
// and writes one frame. YUV420P and ARGB10 frames with FRAME_COMP_BLACK_RLE are written plain with
// that compType, as the viewer reads them. `scratch` holds the unencoded data of an encoded frame:
// PLORAT_DATA_MAX bytes, or nullptr to allocate them for this call.
bool producerWritePicture(ProducerRegion* r, uint32_t frameType, uint32_t compType, uint32_t stride,
                          const ProducerPicture* pic, const ProducerPicture* prev, uint8_t* scratch,
                          uint64_t counter);

// ---- Test patterns and still images ---------------------------------------------------------

// Eight vertical bars of full intensity: white, yellow, cyan, green, magenta, red, blue, black.
void producerDrawBars(ProducerPicture* pic);
// Red rising from left to right, green from top to bottom, no blue: black at the top left.
void producerDrawGradient(ProducerPicture* pic);
// An animated pattern for frame number `frame`: a band of bars scrolling to the left, a white square
// crossing the picture, on a dark blue ground. It holds no black pixel, so black-run encoding never
// leaves bytes of an earlier frame on screen with the types that keep them (ARGB, RGB).
void producerDrawMoving(ProducerPicture* pic, uint64_t frame);
// Reads a binary PPM (P6, maxval 255) into a newly allocated picture.
bool producerLoadPPM(const char* path, ProducerPicture* pic);
// Scales `src` to the size of `dst` by nearest neighbour.
void producerScalePicture(const ProducerPicture* src, ProducerPicture* dst);
