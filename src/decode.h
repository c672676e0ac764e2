// How frame data reaches the texture-sized buffer: the plain copy through four long-lived copy
// workers, and the black-run expansion. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// A decoder fills the first `len` bytes of `dst` from `src`, reading at most `srcLen` bytes.
typedef void (*CompFunc)(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);

// Makes the semaphore, the four jobs and the four workers. False when any of them could not be
// made; whatever was made is released again and plain copies then run on the calling thread.
bool startCopyThreads();
// Wakes the workers, waits for them to end and destroys their objects. Safe to call when they were
// never started or were stopped already.
void stopCopyThreads();
int copyThread(void* arg);

// Copies min(len, srcLen) bytes in four contiguous parts, one per worker, and returns when every
// byte is in place.
void compFunc_NONE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);
// Expands literals and run markers into whole groups of `len`; runs leave the destination as it was.
// Stops when the groups are complete or the next item would need bytes beyond `srcLen`.
void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);

// The bytes a decoder changed in its destination: [first, end), empty when end is 0.
struct DecodeSpan {
    size_t first, end;
};

// compFunc_BLACK_RLE that also gives the span of the literals it wrote.
void expandRuns(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, DecodeSpan* span);
// The same walk over run-encoded data, but each literal is combined into `dst` by exclusive or; the
// groups a run steps over are left as they are. `span`: the bytes combined.
void xorRuns(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, DecodeSpan* span);
// A row function that also tells whether it changed its destination row.
typedef bool (*ChangeFunc)(uint8_t* dst, const uint8_t* src, size_t pixels);

// Runs `changeFunc` over `rows` rows with the four workers (on the calling thread for small jobs).
// [*firstRow, *endRow): the rows that changed (both 0 when none did).
void changeRows(ChangeFunc changeFunc, uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                size_t pixels, size_t rows, size_t* firstRow, size_t* endRow);
// dst ^= src over `bytes` bytes; a row of src that is all zero is only read. True when it was not.
bool xorRow(uint8_t* dst, const uint8_t* src, size_t bytes);
// rowRGBtoXRGB that writes only the pixels that differ from what dst holds. True when any did.
bool rowRGBtoXRGBChanged(uint8_t* dst, const uint8_t* src, size_t pixels);

// A pixel conversion of one row, for convertRows.
typedef void (*RowFunc)(uint8_t* dst, const uint8_t* src, size_t pixels);

// Converts `rows` rows with the four workers, a quarter of the rows each.
void convertRows(RowFunc rowFunc, uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                 size_t pixels, size_t rows);
// R, G, B bytes to XRGB 8:8:8:8 (B, G, R, 255 in memory), a format the renderer holds natively.
void rowRGBtoXRGB(uint8_t* dst, const uint8_t* src, size_t pixels);
// ARGB 2:10:10:10 to ARGB 8:8:8:8 (B, G, R, A in memory), each channel's top 8 bits.
void rowARGB10toARGB(uint8_t* dst, const uint8_t* src, size_t pixels);

// The decoder for an encoding, or nullptr for a value outside the table.
CompFunc compFuncFor(uint32_t compType);
