#include "diag.h"

#include <cstdio>
#include <unistd.h>

void diagPrint(char level, const char* func, unsigned line, const char* fmt, ...)
{
    char buf[4096];
    int n = snprintf(buf, sizeof buf, "[%c] %-30s : %-5u | ", level, func, line);
    if (n < 0)
        return;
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
