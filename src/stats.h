// The viewer's own figures (--stats N): one information line every N seconds with the frames shown a
// second, the frames dropped, the median and 99th percentile of the time from seeing a new frame
// counter to the frame's present, and the input events sent. Off unless statsStart was called;
// then every hook is a test of one flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// The figures of one period. Written by the main thread only, but the input count, which the
// input thread adds to, lives in the process-wide record (statsInputSent).
struct StatsPeriod {
    uint64_t startMicros;
    uint64_t shown;
    uint64_t dropped;
    std::vector<uint32_t> latencyMicros;  // one a shown frame, at most STATS_MAX_SAMPLES
};

// Samples kept in one period; frames past it are counted but not timed (at 1000 frames a second a
// period of an hour would need more).
constexpr size_t STATS_MAX_SAMPLES = 1 << 20;

void statsPeriodReset(StatsPeriod* p, uint64_t startMicros);
void statsPeriodShown(StatsPeriod* p, uint64_t seenMicros, uint64_t presentedMicros);
// The value below which `q` (0 to 1) of the samples lie (nearest rank); 0 without samples.
// Reorders the samples.
uint32_t statsPercentile(std::vector<uint32_t>* samples, double q);
// The text of one line for the period that ends at `nowMicros`, with `inputs` events sent in it.
// Reorders the period's samples.
void statsFormat(StatsPeriod* p, uint64_t nowMicros, uint64_t inputs, char* out, size_t size);

// The process-wide figures. `on` is set once by main before any thread starts.
struct ViewerStats {
    bool on;
    uint64_t periodMicros;
    StatsPeriod period;               // main thread
    std::atomic<uint64_t> inputs;     // any thread adds; the main thread takes
};
extern ViewerStats stats;

// The clock of the figures (CLOCK_MONOTONIC), in microseconds.
uint64_t statsNowMicros();
// main, before the threads start: a line every `seconds` seconds, the first period beginning at the
// render loop's first tick; 0 leaves the figures off.
void statsStart(unsigned seconds);
inline bool statsOn()
{
    return stats.on;
}
// Main thread: a frame seen at `seenMicros` was presented at `presentedMicros`.
void statsFrameShown(uint64_t seenMicros, uint64_t presentedMicros);
// Main thread: counters that the producer wrote and the viewer never showed.
void statsFramesDropped(uint64_t n);
// Input or main thread: one input message went to the SPICE server.
inline void statsInputSent()
{
    if (stats.on)
        stats.inputs.fetch_add(1, std::memory_order_relaxed);
}
// Main thread, every pass: prints the line once the period is over and starts the next.
void statsTick(uint64_t nowMicros);
