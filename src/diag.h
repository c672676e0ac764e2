// The diagnostic line: "[L] <function, 30 wide> : <line, 5 wide> | <message>\n" on standard error.
#pragma once

#include <cstdarg>

// Writes one whole line with a single write, so lines from different threads never interleave.
void diagPrint(char level, const char* func, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define DIAG(level, ...) diagPrint(level, __func__, __LINE__, __VA_ARGS__)
// For lines that must carry a caller's name (helpers that report on behalf of a named stage).
#define DIAG_AS(name, level, ...) diagPrint(level, name, __LINE__, __VA_ARGS__)
