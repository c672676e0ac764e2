#include "decode.h"

#include "PLORATHeader.h"
#include "diag.h"
#include "state.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static bool workersUp;  // main thread only

static bool rowIsZero(const uint8_t* p, size_t n)
{
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t a, b, c, d;
        memcpy(&a, p + i, 8);
        memcpy(&b, p + i + 8, 8);
        memcpy(&c, p + i + 16, 8);
        memcpy(&d, p + i + 24, 8);
        if (a | b | c | d)
            return false;
    }
    for (; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}

static void xorBytes(uint8_t* d, const uint8_t* s, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        memcpy(&a, d + i, 8);
        memcpy(&b, s + i, 8);
        a ^= b;
        memcpy(d + i, &a, 8);
    }
    for (; i < n; ++i)
        d[i] ^= s[i];
}

bool xorRow(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    if (rowIsZero(src, bytes))
        return false;
    xorBytes(dst, src, bytes);
    return true;
}

// changeRows on the calling thread.
static void changeRowsHere(ChangeFunc f, uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                           size_t pixels, size_t rows, size_t* firstRow, size_t* endRow)
{
    size_t first = 0, end = 0;
    for (size_t r = 0; r < rows; ++r) {
        if (!f(dst + r * dstPitch, src + r * srcPitch, pixels))
            continue;
        if (end == 0)
            first = r;
        end = r + 1;
    }
    *firstRow = first;
    *endRow = end;
}

// Body of one copy worker: wait for a job, copy it, post the semaphore. Every job handed over is
// carried out and posted, so the caller's four waits always end; the worker leaves only when
// shutdown sets `quit` and no job is pending.
int copyThread(void* arg)
{
    CopyJob* job = static_cast<CopyJob*>(arg);
    for (;;) {
        SDL_LockMutex(job->mutex);
        while (!job->rdy && !job->quit)
            SDL_CondWait(job->cond, job->mutex);
        if (!job->rdy) {
            SDL_UnlockMutex(job->mutex);
            return 0;
        }
        job->rdy = false;
        CopyJob work = *job;
        SDL_UnlockMutex(job->mutex);

        if (work.changeFunc) {
            size_t first = 0, end = 0;
            changeRowsHere(work.changeFunc, (uint8_t*)work.dst, work.dstPitch, (const uint8_t*)work.src,
                           work.srcPitch, work.pixels, work.rows, &first, &end);
            SDL_LockMutex(job->mutex);
            job->firstRow = first;
            job->endRow = end;
            SDL_UnlockMutex(job->mutex);
        } else if (work.rowFunc) {
            for (size_t r = 0; r < work.rows; ++r)
                work.rowFunc((uint8_t*)work.dst + r * work.dstPitch, (const uint8_t*)work.src + r * work.srcPitch,
                             work.pixels);
        } else if (work.len) {
            memcpy(work.dst, work.src, work.len);
        }
        SDL_SemPost(state.cpySem);
    }
}

static void releaseWorkers()
{
    for (CopyJob& job : state.cpyJobs) {
        if (job.thread) {
            SDL_LockMutex(job.mutex);
            job.quit = true;
            SDL_CondSignal(job.cond);
            SDL_UnlockMutex(job.mutex);
            SDL_WaitThread(job.thread, nullptr);
        }
        if (job.cond)
            SDL_DestroyCond(job.cond);
        if (job.mutex)
            SDL_DestroyMutex(job.mutex);
        job = CopyJob{};
    }
    if (state.cpySem)
        SDL_DestroySemaphore(state.cpySem);
    state.cpySem = nullptr;
    workersUp = false;
}

bool startCopyThreads()
{
    if (workersUp)
        return true;
    state.cpySem = SDL_CreateSemaphore(0);
    if (!state.cpySem) {
        DIAG('E', "failed to create the copy semaphore: %s", SDL_GetError());
        return false;
    }
    for (CopyJob& job : state.cpyJobs) {
        job = CopyJob{};
        job.mutex = SDL_CreateMutex();
        job.cond = SDL_CreateCond();
        if (!job.mutex || !job.cond) {
            DIAG('E', "failed to create a copy job: %s", SDL_GetError());
            releaseWorkers();
            return false;
        }
        job.thread = SDL_CreateThread(copyThread, "copyThread", &job);
        if (!job.thread) {
            DIAG('E', "failed to start a copy worker: %s", SDL_GetError());
            releaseWorkers();
            return false;
        }
    }
    workersUp = true;
    return true;
}

void stopCopyThreads()
{
    releaseWorkers();
}

// Below this size, waking four workers costs more than the copy they would share (measured by
// bench/decode_bench: a 640 x 480 ARGB frame copies in about a third of the time on the calling thread).
static const size_t COPY_ALONE_BELOW = 2u * 1024 * 1024;

void compFunc_NONE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
    if (len > srcLen)
        len = srcLen;
    if (!workersUp || len < COPY_ALONE_BELOW) {
        memcpy(dst, src, len);
        return;
    }
    size_t part = len / COPY_WORKERS;
    for (int i = 0; i < COPY_WORKERS; ++i) {
        CopyJob& job = state.cpyJobs[i];
        SDL_LockMutex(job.mutex);
        job.dst = dst + i * part;
        job.src = src + i * part;
        job.len = i < COPY_WORKERS - 1 ? part : len - (COPY_WORKERS - 1) * part;
        job.rowFunc = nullptr;
        job.changeFunc = nullptr;
        job.rdy = true;
        SDL_CondSignal(job.cond);
        SDL_UnlockMutex(job.mutex);
    }
    for (int i = 0; i < COPY_WORKERS; ++i)
        SDL_SemWait(state.cpySem);
}

// Below this many bytes of rows, a row job stays on the calling thread: waking the workers (and
// waiting for the last of them on a busy machine) costs more than it saves.
static const size_t ROWS_ALONE_BELOW = 256u * 1024;

// Hands `rows` rows to the four workers, a quarter each (the last takes what is left), as row jobs
// of `rowFunc` or changing jobs of `changeFunc` (the other null), and waits for all four.
static void shareRows(RowFunc rowFunc, ChangeFunc changeFunc, uint8_t* dst, size_t dstPitch, const uint8_t* src,
                      size_t srcPitch, size_t pixels, size_t rows)
{
    size_t part = rows / COPY_WORKERS;
    for (int i = 0; i < COPY_WORKERS; ++i) {
        CopyJob& job = state.cpyJobs[i];
        SDL_LockMutex(job.mutex);
        job.dst = dst + i * part * dstPitch;
        job.src = src + i * part * srcPitch;
        job.len = 0;
        job.rowFunc = rowFunc;
        job.changeFunc = changeFunc;
        job.rows = i < COPY_WORKERS - 1 ? part : rows - (COPY_WORKERS - 1) * part;
        job.pixels = pixels;
        job.srcPitch = srcPitch;
        job.dstPitch = dstPitch;
        job.rdy = true;
        SDL_CondSignal(job.cond);
        SDL_UnlockMutex(job.mutex);
    }
    for (int i = 0; i < COPY_WORKERS; ++i)
        SDL_SemWait(state.cpySem);
}

void convertRows(RowFunc rowFunc, uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                 size_t pixels, size_t rows)
{
    if (!workersUp || rows < COPY_WORKERS || dstPitch * rows < ROWS_ALONE_BELOW) {
        for (size_t r = 0; r < rows; ++r)
            rowFunc(dst + r * dstPitch, src + r * srcPitch, pixels);
        return;
    }
    shareRows(rowFunc, nullptr, dst, dstPitch, src, srcPitch, pixels, rows);
}

void changeRows(ChangeFunc changeFunc, uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                size_t pixels, size_t rows, size_t* firstRow, size_t* endRow)
{
    if (!workersUp || rows < COPY_WORKERS || dstPitch * rows < ROWS_ALONE_BELOW) {
        changeRowsHere(changeFunc, dst, dstPitch, src, srcPitch, pixels, rows, firstRow, endRow);
        return;
    }
    shareRows(nullptr, changeFunc, dst, dstPitch, src, srcPitch, pixels, rows);
    size_t part = rows / COPY_WORKERS;
    size_t first = 0, end = 0;
    for (int i = 0; i < COPY_WORKERS; ++i) {
        CopyJob& job = state.cpyJobs[i];
        SDL_LockMutex(job.mutex);
        if (job.endRow) {
            if (end == 0)
                first = i * part + job.firstRow;
            end = i * part + job.endRow;
        }
        job.changeFunc = nullptr;
        SDL_UnlockMutex(job.mutex);
    }
    *firstRow = first;
    *endRow = end;
}

bool rowRGBtoXRGBChanged(uint8_t* dst, const uint8_t* src, size_t pixels)
{
    bool changed = false;
    size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const uint8_t* s = src + 3 * i;
        uint32_t out[4] = {0xFF000000u | (uint32_t)s[0] << 16 | (uint32_t)s[1] << 8 | s[2],
                           0xFF000000u | (uint32_t)s[3] << 16 | (uint32_t)s[4] << 8 | s[5],
                           0xFF000000u | (uint32_t)s[6] << 16 | (uint32_t)s[7] << 8 | s[8],
                           0xFF000000u | (uint32_t)s[9] << 16 | (uint32_t)s[10] << 8 | s[11]};
        if (memcmp(dst + 4 * i, out, 16) != 0) {
            memcpy(dst + 4 * i, out, 16);
            changed = true;
        }
    }
    for (; i < pixels; ++i) {
        const uint8_t* s = src + 3 * i;
        uint32_t p = 0xFF000000u | (uint32_t)s[0] << 16 | (uint32_t)s[1] << 8 | s[2];
        if (memcmp(dst + 4 * i, &p, 4) != 0) {
            memcpy(dst + 4 * i, &p, 4);
            changed = true;
        }
    }
    return changed;
}

void rowRGBtoXRGB(uint8_t* dst, const uint8_t* src, size_t pixels)
{
    size_t i = 0;
    // Four pixels at a time: 12 bytes in, 16 out.
    for (; i + 4 <= pixels; i += 4) {
        const uint8_t* s = src + 3 * i;
        uint32_t p0 = 0xFF000000u | (uint32_t)s[0] << 16 | (uint32_t)s[1] << 8 | s[2];
        uint32_t p1 = 0xFF000000u | (uint32_t)s[3] << 16 | (uint32_t)s[4] << 8 | s[5];
        uint32_t p2 = 0xFF000000u | (uint32_t)s[6] << 16 | (uint32_t)s[7] << 8 | s[8];
        uint32_t p3 = 0xFF000000u | (uint32_t)s[9] << 16 | (uint32_t)s[10] << 8 | s[11];
        uint32_t out[4] = {p0, p1, p2, p3};
        memcpy(dst + 4 * i, out, 16);
    }
    for (; i < pixels; ++i) {
        const uint8_t* s = src + 3 * i;
        uint32_t p = 0xFF000000u | (uint32_t)s[0] << 16 | (uint32_t)s[1] << 8 | s[2];
        memcpy(dst + 4 * i, &p, 4);
    }
}

void rowARGB10toARGB(uint8_t* dst, const uint8_t* src, size_t pixels)
{
    // Each 10-bit channel keeps its top 8 bits; the 2-bit alpha is spread over 8.
    static const uint32_t alpha[4] = {0x00000000u, 0x55000000u, 0xAA000000u, 0xFF000000u};
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t p;
        memcpy(&p, src + 4 * i, 4);
        uint32_t out = alpha[p >> 30] | ((p >> 22) & 0xFF) << 16 | ((p >> 12) & 0xFF) << 8 | ((p >> 2) & 0xFF);
        memcpy(dst + 4 * i, &out, 4);
    }
}

static inline bool groupIsZero(const uint8_t* p)
{
    return (p[0] | p[1] | p[2]) == 0;
}

// Copies `len` bytes, fewer than 48, with a few overlapping moves instead of a call.
static inline void copyShort(uint8_t* d, const uint8_t* q, size_t len)
{
    uint64_t a, b;
    if (len >= 16) {
#if defined(__SSE2__)
        _mm_storeu_si128((__m128i*)d, _mm_loadu_si128((const __m128i*)q));
        if (len > 32)
            _mm_storeu_si128((__m128i*)(d + 16), _mm_loadu_si128((const __m128i*)(q + 16)));
        _mm_storeu_si128((__m128i*)(d + len - 16), _mm_loadu_si128((const __m128i*)(q + len - 16)));
#else
        memcpy(d, q, len);
#endif
    } else if (len >= 8) {
        memcpy(&a, q, 8);
        memcpy(&b, q + len - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + len - 8, &b, 8);
    } else if (len >= 4) {
        uint32_t x, y;
        memcpy(&x, q, 4);
        memcpy(&y, q + len - 4, 4);
        memcpy(d, &x, 4);
        memcpy(d + len - 4, &y, 4);
    } else if (len) {
        d[0] = q[0];
        d[1] = q[1];
        d[2] = q[2];
    }
}

#if defined(__SSE2__)
// Of the 16 groups (48 bytes) in a, b and c: bit 3i set when group i is all zero.
static inline uint64_t zeroGroupsOf16(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t m = (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)) |
                 (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)) << 16 |
                 (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(c, zero)) << 32;  // bit j: byte j is 0
    return m & (m >> 1) & (m >> 2) & 0x249249249249ull;
}
#endif

// Copies the literals at `src` to `dst` up to the first all-zero group or `most` groups, whichever
// comes first, and returns how many it copied; 3 * `most` bytes are readable at `src` and writable at
// `dst`. Sixteen groups (48 bytes) are tested and copied at a time where possible.
static inline size_t copyLiterals(uint8_t* dst, const uint8_t* src, size_t most)
{
    size_t n = 0;
#if defined(__SSE2__)
    while (most - n >= 16) {
        const uint8_t* q = src + 3 * n;
        __m128i a = _mm_loadu_si128((const __m128i*)q);
        __m128i b = _mm_loadu_si128((const __m128i*)(q + 16));
        __m128i c = _mm_loadu_si128((const __m128i*)(q + 32));
        uint64_t zeroGroups = zeroGroupsOf16(a, b, c);
        uint8_t* d = dst + 3 * n;
        if (zeroGroups) {
            size_t k = (size_t)__builtin_ctzll(zeroGroups) / 3;
            copyShort(d, q, 3 * k);
            return n + k;
        }
        _mm_storeu_si128((__m128i*)d, a);
        _mm_storeu_si128((__m128i*)(d + 16), b);
        _mm_storeu_si128((__m128i*)(d + 32), c);
        n += 16;
    }
#endif
    for (; n < most && !groupIsZero(src + 3 * n); ++n)
        memcpy(dst + 3 * n, src + 3 * n, 3);
    return n;
}

// Combines the literals at `src` into `dst` by exclusive or, up to the first all-zero group or `most`
// groups, and returns how many it combined.
static inline size_t xorLiterals(uint8_t* dst, const uint8_t* src, size_t most)
{
    size_t n = 0;
#if defined(__SSE2__)
    while (most - n >= 16) {
        const uint8_t* q = src + 3 * n;
        __m128i a = _mm_loadu_si128((const __m128i*)q);
        __m128i b = _mm_loadu_si128((const __m128i*)(q + 16));
        __m128i c = _mm_loadu_si128((const __m128i*)(q + 32));
        if (zeroGroupsOf16(a, b, c))
            break;  // a run marker within these 16 groups: finish group by group
        uint8_t* d = dst + 3 * n;
        _mm_storeu_si128((__m128i*)d, _mm_xor_si128(_mm_loadu_si128((const __m128i*)d), a));
        _mm_storeu_si128((__m128i*)(d + 16), _mm_xor_si128(_mm_loadu_si128((const __m128i*)(d + 16)), b));
        _mm_storeu_si128((__m128i*)(d + 32), _mm_xor_si128(_mm_loadu_si128((const __m128i*)(d + 32)), c));
        n += 16;
    }
#endif
    for (; n < most && !groupIsZero(src + 3 * n); ++n) {
        dst[3 * n] ^= src[3 * n];
        dst[3 * n + 1] ^= src[3 * n + 1];
        dst[3 * n + 2] ^= src[3 * n + 2];
    }
    return n;
}

// The walk over literals and run markers shared by the expansion and the combination.
template <bool XOR>
static void walkRuns(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, DecodeSpan* span)
{
    const size_t groups = len / 3;
    size_t done = 0;  // groups written or stepped over; the write position is dst + 3 * done
    size_t pos = 0;   // read position in the encoded data
    size_t first = 0, end = 0;

    while (done < groups) {
        if (srcLen - pos < 3)
            break;
        if (!groupIsZero(src + pos)) {
            // A stretch of literals goes out in one copy.
            size_t room = groups - done, avail = (srcLen - pos) / 3;
            size_t most = room < avail ? room : avail;
            size_t n = XOR ? xorLiterals(dst + 3 * done, src + pos, most) : copyLiterals(dst + 3 * done, src + pos, most);
            if (end == 0)
                first = 3 * done;
            pos += 3 * n;
            done += n;
            end = 3 * done;
            continue;
        }
        if (srcLen - pos < sizeof(RLEHeader))
            break;
        size_t run = (size_t)src[pos + 3] | ((size_t)src[pos + 4] << 8);
        pos += sizeof(RLEHeader);
        done += run;  // may pass `groups`: the excess of the run is ignored
    }
    if (span) {
        span->first = first;
        span->end = end;
    }
}

void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
    walkRuns<false>(dst, src, len, srcLen, nullptr);
}

void expandRuns(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, DecodeSpan* span)
{
    walkRuns<false>(dst, src, len, srcLen, span);
}

void xorRuns(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, DecodeSpan* span)
{
    walkRuns<true>(dst, src, len, srcLen, span);
}

CompFunc compFuncFor(uint32_t compType)
{
    static const CompFunc table[FRAME_COMP_MAX] = {
        compFunc_NONE,       // FRAME_COMP_NONE
        compFunc_BLACK_RLE,  // FRAME_COMP_BLACK_RLE
    };
    return compType < FRAME_COMP_MAX ? table[compType] : nullptr;
}
