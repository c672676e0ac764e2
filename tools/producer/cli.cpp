/*
 * The signal handler only raises a flag, which the sleep here checks before each wait, so a stop
 * takes effect between steps of a tool's own work. Number parsing is strict, and the 32-bit parser
 * adds a range check to the 64-bit one.
 */
#include "cli.h"

#include <cerrno>
#include <cstdlib>

volatile sig_atomic_t toolStopRequested = 0;

static void onStopSignal(int)
{
    toolStopRequested = 1;
}

void toolCatchStopSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void toolSleepUntil(const struct timespec& deadline)
{
    // clock_nanosleep returns its error rather than setting errno. Since the deadline is absolute,
    // a sleep resumed after another signal still ends on time.
    while (!toolStopRequested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
        ;
}

bool parseU64(const char* s, uint64_t* out)
{
    // strtoull alone would skip leading blanks and accept a sign.
    if (!s || *s < '0' || *s > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

bool parseU32(const char* s, uint32_t min, uint32_t max, uint32_t* out)
{
    uint64_t v;
    if (!parseU64(s, &v) || v < min || v > max)
        return false;
    *out = (uint32_t)v;
    return true;
}

int toolParseExit(ParseResult r, const char* argv0, const char* program, const char* version,
                  void (*usage)(FILE* to, const char* prog))
{
    switch (r) {
    case PARSE_HELP:
        usage(stdout, argv0);
        return 0;
    case PARSE_VERSION:
        printf("%s %s\n", program, version);
        return 0;
    case PARSE_USAGE:
        usage(stderr, argv0);
        return 2;
    case PARSE_OK:
        break;
    }
    return -1;
}
