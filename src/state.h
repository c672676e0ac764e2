// The display state record shared by the main thread, the input thread, the protocol thread and the
// copy workers.
#pragma once

#include "PLORATHeader.h"

#include <SDL.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// One copy worker's job. `mutex` guards `rdy`, `quit` and the three job fields.
struct CopyJob {
    SDL_mutex* mutex;
    SDL_cond* cond;        // the worker waits here for a job
    SDL_Thread* thread;
    bool rdy;              // a job has been handed over and not yet taken
    bool quit;             // set once, at shutdown: leave instead of waiting for more work
    void* dst;
    const void* src;
    size_t len;            // a plain copy: `len` bytes from src to dst
    // A row job instead, when `rowFunc` is set: `rows` rows of `pixels` pixels, each row `srcPitch`
    // bytes after the one before in src and `dstPitch` bytes in dst.
    void (*rowFunc)(uint8_t* dst, const uint8_t* src, size_t pixels);
    size_t rows, pixels, srcPitch, dstPitch;
    // A changing job instead, when `changeFunc` is set: `rows` rows as for rowFunc, the function
    // telling for each row whether it changed dst; the worker leaves the rows that did, relative to
    // its first, in [firstRow, endRow).
    bool (*changeFunc)(uint8_t* dst, const uint8_t* src, size_t pixels);
    size_t firstRow, endRow;
};

inline constexpr int COPY_WORKERS = 4;

struct PLORATState {
    std::atomic<bool> running;   // cleared once, by whichever thread ends the program; never set again
    SDL_Window* window;          // made and used by the main thread (render loop); destroyed at shutdown
    SDL_Renderer* renderer;      // main thread only
    PLORATHeader* shm;           // the mapped region; frame data starts 72 bytes further on
    SDL_sem* cpySem;             // posted once per finished copy job
    CopyJob cpyJobs[COPY_WORKERS];
};

extern PLORATState state;

// Empties every handle and sets the running flag, as at program start.
void resetState();
