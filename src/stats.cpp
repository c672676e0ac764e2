#include "stats.h"

#include "diag.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

ViewerStats stats;

void statsPeriodReset(StatsPeriod* p, uint64_t startMicros)
{
    p->startMicros = startMicros;
    p->shown = 0;
    p->dropped = 0;
    p->latencyMicros.clear();
}

void statsPeriodShown(StatsPeriod* p, uint64_t seenMicros, uint64_t presentedMicros)
{
    p->shown++;
    if (p->latencyMicros.size() >= STATS_MAX_SAMPLES)
        return;
    uint64_t d = presentedMicros > seenMicros ? presentedMicros - seenMicros : 0;
    p->latencyMicros.push_back(d > UINT32_MAX ? UINT32_MAX : (uint32_t)d);
}

uint32_t statsPercentile(std::vector<uint32_t>* samples, double q)
{
    if (samples->empty())
        return 0;
    // Nearest rank: the smallest sample with at least q of all samples at or below it.
    size_t n = samples->size();
    size_t rank = (size_t)(q * (double)n + 0.999999);
    rank = std::clamp<size_t>(rank, 1, n);
    std::nth_element(samples->begin(), samples->begin() + (ptrdiff_t)(rank - 1), samples->end());
    return (*samples)[rank - 1];
}

void statsFormat(StatsPeriod* p, uint64_t nowMicros, uint64_t inputs, char* out, size_t size)
{
    uint64_t span = nowMicros > p->startMicros ? nowMicros - p->startMicros : 0;
    double fps = span ? (double)p->shown * 1e6 / (double)span : 0.0;
    char latency[96];
    if (p->latencyMicros.empty()) {
        snprintf(latency, sizeof latency, "no frame");
    } else {
        uint32_t p99 = statsPercentile(&p->latencyMicros, 0.99);
        uint32_t median = statsPercentile(&p->latencyMicros, 0.5);
        snprintf(latency, sizeof latency, "median %.3f ms, 99th percentile %.3f ms", median / 1000.0, p99 / 1000.0);
    }
    snprintf(out, size,
             "stats: %" PRIu64 " frames shown in %.2f s (%.1f a second), %" PRIu64
             " dropped, new frame to present: %s, %" PRIu64 " input events sent",
             p->shown, span / 1e6, fps, p->dropped, latency, inputs);
}

uint64_t statsNowMicros()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void statsStart(unsigned seconds)
{
    stats.on = seconds > 0;
    stats.periodMicros = (uint64_t)seconds * 1000000;
    stats.inputs = 0;
    statsPeriodReset(&stats.period, 0);
    if (stats.on)
        stats.period.latencyMicros.reserve(4096);
}

void statsFrameShown(uint64_t seenMicros, uint64_t presentedMicros)
{
    statsPeriodShown(&stats.period, seenMicros, presentedMicros);
}

void statsFramesDropped(uint64_t n)
{
    if (stats.on)
        stats.period.dropped += n;
}

void statsTick(uint64_t nowMicros)
{
    if (stats.period.startMicros == 0) {
        // The first tick: the time before (start-up, the SPICE link) is no part of the first period.
        // No frame is shown before it; input sent already (the input thread may start sending as
        // soon as the window is there) is counted in the first line.
        statsPeriodReset(&stats.period, nowMicros);
        return;
    }
    if (nowMicros - stats.period.startMicros < stats.periodMicros)
        return;
    char line[256];
    statsFormat(&stats.period, nowMicros, stats.inputs.exchange(0, std::memory_order_relaxed), line,
                sizeof line);
    DIAG_AS("renderThread", 'I', "%s", line);
    statsPeriodReset(&stats.period, nowMicros);
}
