#include "decode.h"

#include "PLORATHeader.h"
#include "diag.h"
#include "state.h"

#include <cstring>

static bool workersUp;  // render thread only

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
        void* dst = job->dst;
        const void* src = job->src;
        size_t len = job->len;
        SDL_UnlockMutex(job->mutex);

        if (len)
            memcpy(dst, src, len);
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

void compFunc_NONE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
    if (len > srcLen)
        len = srcLen;
    if (!workersUp) {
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
        job.rdy = true;
        SDL_CondSignal(job.cond);
        SDL_UnlockMutex(job.mutex);
    }
    for (int i = 0; i < COPY_WORKERS; ++i)
        SDL_SemWait(state.cpySem);
}

static inline bool groupIsZero(const uint8_t* p)
{
    return (p[0] | p[1] | p[2]) == 0;
}

void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
    const size_t groups = len / 3;
    size_t done = 0;  // groups written or stepped over; the write position is dst + 3 * done
    size_t pos = 0;   // read position in the encoded data

    while (done < groups) {
        if (srcLen - pos < 3)
            return;
        if (!groupIsZero(src + pos)) {
            // A stretch of literals goes out in one copy.
            size_t start = pos, n = 0, room = groups - done;
            do {
                pos += 3;
                ++n;
            } while (n < room && srcLen - pos >= 3 && !groupIsZero(src + pos));
            memcpy(dst + 3 * done, src + start, 3 * n);
            done += n;
            continue;
        }
        if (srcLen - pos < sizeof(RLEHeader))
            return;
        size_t run = (size_t)src[pos + 3] | ((size_t)src[pos + 4] << 8);
        pos += sizeof(RLEHeader);
        done += run;  // may pass `groups`: the excess of the run is ignored
    }
}

CompFunc compFuncFor(uint32_t compType)
{
    static const CompFunc table[FRAME_COMP_MAX] = {
        compFunc_NONE,       // FRAME_COMP_NONE
        compFunc_BLACK_RLE,  // FRAME_COMP_BLACK_RLE
    };
    return compType < FRAME_COMP_MAX ? table[compType] : nullptr;
}
