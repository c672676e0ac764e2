// The render loop's decisions, one pass at a time, without a window: whether a frame is new, whether
// the texture must be rebuilt, whether the frame is refused or presented, what was dropped, and the
// acknowledgement. The window side plugs in through PassOps.
#pragma once

#include "PLORATHeader.h"
#include "frame.h"

#include <cstdint>

// True when version, frameType, compType, width and height are all equal.
bool areFormatsSame(PLORATHeader s1, PLORATHeader s2);

struct RenderLoopState {
    PLORATHeader format;   // fields of the header the current texture was made from; frames = last shown
    bool startup;          // until the first pass that finds the magic: show whatever the counter
    bool refused;          // the frame with counter `refusedFrames` was refused; wait for a new one
    uint64_t refusedFrames;
    PLORATHeader lastReport;  // the last header whose refusal was reported, so each is reported once
    bool reported;
};

void renderLoopInit(RenderLoopState* s);

// What the window side does for a pass. All calls happen on the main thread.
struct PassOps {
    void* ctx;
    uint32_t maxWidth, maxHeight;  // the renderer's texture limits; 0 = none
    // Destroys the current texture and makes one for `hdr`. False when that failed (reported there);
    // the format then counts as unusable.
    bool (*rebuild)(void* ctx, const PLORATHeader& hdr);
    // Destroys the current texture, if any: the format is unusable.
    void (*drop)(void* ctx);
    // Puts the frame on screen; returns once it is presented.
    void (*present)(void* ctx, const PLORATHeader& hdr, const uint8_t* data);
};

enum PassResult {
    PASS_NO_MAGIC,   // no valid magic: test again at once
    PASS_UNCHANGED,  // the counter has not moved: wait a little
    PASS_REFUSED,    // the frame cannot be shown; the screen keeps its picture
    PASS_SHOWN,      // a frame went on screen and was acknowledged in clientFrame
};

// One pass over the region at `live` (frame data 72 bytes further on).
PassResult renderPass(RenderLoopState* s, PLORATHeader* live, const PassOps& ops);

// How long the render loop waits before its next pass. For a spell after the last frame, refusal or
// input to the window it polls as fast as it always has, so frames that follow one another at the
// producer's rate, and the guest's answer to a key, are taken at once; once the region and the window
// have been still for longer, it polls every two milliseconds, which costs about a hundredth of the
// fast poll and delays a frame that comes without input after the still spell by a millisecond on
// average (two at most).
inline constexpr uint32_t POLL_FAST_MICROS = 100;   // while frames come
inline constexpr uint32_t POLL_IDLE_MICROS = 1950;  // once the region has been still a while
inline constexpr uint64_t POLL_FAST_SPELL_MICROS = 250000;  // how long "a while" is

// `sinceActive`: microseconds since the last pass that showed or refused a frame, or since input.
uint32_t pollDelayMicros(PassResult result, uint64_t sinceActive);
