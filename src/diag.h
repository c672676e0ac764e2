// The diagnostic line: "[L] <function, 30 wide> : <line, 5 wide> | <message>\n" on standard error.
#pragma once

#include <cstdarg>
#include <cstdint>

// Writes one whole line with a single write, so lines from different threads never interleave.
void diagPrint(char level, const char* func, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define DIAG(level, ...) diagPrint(level, __func__, __LINE__, __VA_ARGS__)
// For lines that must carry a caller's name (helpers that report on behalf of a named stage).
#define DIAG_AS(name, level, ...) diagPrint(level, name, __LINE__, __VA_ARGS__)

// Lines that the guest or the SPICE server can cause again and again are limited per kind (per
// place in the code): the first of a kind is always printed, then at most DIAG_BURST in any
// DIAG_WINDOW_MS; the ones held back are counted and told in one line ("N more lines like this left
// out") when the kind may print again, or at shutdown (diagFlushLimits).
inline constexpr unsigned DIAG_BURST = 5;
inline constexpr uint64_t DIAG_WINDOW_MS = 1000;

struct DiagLimit {
    const char* func;
    unsigned line;
    char level;
    uint64_t windowStart;    // ms, when the current window opened
    unsigned printed;        // lines printed in the current window
    unsigned long long held; // lines left out since the last one printed
    bool registered;         // listed for diagFlushLimits
    DiagLimit* next;
};

// Whether one more line of kind `l` may be printed at `nowMs`. When it may, *held is the number of
// lines left out before it (the caller tells them first) and the count starts again. Thread-safe.
bool diagLimitAllow(DiagLimit* l, uint64_t nowMs, unsigned long long* held);
// The monotonic clock in milliseconds that the limited lines use.
uint64_t diagNowMs();
// Prints one line per kind for the lines it left out and has not told yet. At shutdown.
void diagFlushLimits();
// Forgets what every kind printed and held back, as if none had printed yet (for tests that check
// the lines of many cases in a row).
void diagResetLimits();
// The "left out" line for `held` lines of kind `l`.
void diagPrintHeld(const DiagLimit* l, unsigned long long held);

#define DIAG_LIMITED_AS(name, lvl, ...)                                                                 \
    do {                                                                                                \
        static DiagLimit diagLimit_{name, __LINE__, lvl, 0, 0, 0, false, nullptr};                     \
        unsigned long long diagHeld_ = 0;                                                               \
        if (diagLimitAllow(&diagLimit_, diagNowMs(), &diagHeld_)) {                                     \
            if (diagHeld_)                                                                              \
                diagPrintHeld(&diagLimit_, diagHeld_);                                                  \
            diagPrint(lvl, name, __LINE__, __VA_ARGS__);                                                \
        }                                                                                               \
    } while (0)
#define DIAG_LIMITED(lvl, ...) DIAG_LIMITED_AS(__func__, lvl, __VA_ARGS__)
