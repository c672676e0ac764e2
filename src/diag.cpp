/*
 * Formats diagnostic lines on the stack and writes them to standard error, and counts repeats per
 * kind so that floods are cut short. A limited line first asks diagLimitAllow, which returns the
 * count held back; the caller then prints outside the lock. Records join one list on first use,
 * which flush and reset walk.
 */
#include "diag.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

void diagPrint(char level, const char* func, unsigned line, const char* fmt, ...)
{
    char buf[4096];
    int n = snprintf(buf, sizeof buf, "[%c] %-30s : %-5u | ", level, func, line);
    if (n < 0)
        return;
    // snprintf returns the untruncated length, so it is clamped before it serves as an offset.
    size_t len = (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1;

    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(buf + len, sizeof buf - len, fmt, ap);
    va_end(ap);
    if (m > 0)
        len += (size_t)m < sizeof buf - len ? (size_t)m : sizeof buf - len - 1;
    if (len >= sizeof buf - 1)
        len = sizeof buf - 2;  // a very long message is cut; the line still ends
    buf[len++] = '\n';

    const char* p = buf;
    while (len > 0) {
        ssize_t w = write(STDERR_FILENO, p, len);
        if (w <= 0)
            return;
        p += w;
        len -= (size_t)w;
    }
}

// The limits of every kind that has printed, for diagFlushLimits; guarded by limitLock, as are the
// counters in each record.
static std::mutex limitLock;
static DiagLimit* limits;

uint64_t diagNowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

bool diagLimitAllow(DiagLimit* l, uint64_t nowMs, unsigned long long* held)
{
    std::lock_guard<std::mutex> g(limitLock);
    // The list keeps the pointer, so a record must outlive its registration.
    if (!l->registered) {
        l->registered = true;
        l->next = limits;
        limits = l;
        l->windowStart = nowMs;
        l->printed = 0;
    } else if (nowMs - l->windowStart >= DIAG_WINDOW_MS) {
        l->windowStart = nowMs;
        l->printed = 0;
    }
    // With a burst of 5, the sixth call within 1000 ms is held; the first call after that reopens
    // the window and collects the count.
    if (l->printed >= DIAG_BURST) {
        l->held++;
        *held = 0;
        return false;
    }
    l->printed++;
    *held = l->held;
    l->held = 0;
    return true;
}

void diagPrintHeld(const DiagLimit* l, unsigned long long held)
{
    diagPrint(l->level, l->func, l->line, "%llu more lines like this left out", held);
}

void diagFlushLimits()
{
    // Printing under the lock works because diagPrint never takes limitLock.
    std::lock_guard<std::mutex> g(limitLock);
    for (DiagLimit* l = limits; l; l = l->next) {
        if (l->held)
            diagPrintHeld(l, l->held);
        l->held = 0;
    }
}

void diagResetLimits()
{
    std::lock_guard<std::mutex> g(limitLock);
    for (DiagLimit* l = limits; l; l = l->next) {
        l->windowStart = 0;
        l->printed = 0;
        l->held = 0;
        // Lets the next call link the record again once the list is emptied.
        l->registered = false;
    }
    limits = nullptr;
}
