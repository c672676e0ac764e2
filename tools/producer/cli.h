// What the tools' programs share around their work: the stop request that SIGINT and SIGTERM make,
// a sleep that the request cuts short, and the numbers of their command lines.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

// What a tool's command line asks for.
enum ParseResult { PARSE_OK, PARSE_HELP, PARSE_VERSION, PARSE_USAGE };

// What main does with it: the usage text on standard output (help) or standard error (a bad
// command line), or "`program` `version`" on standard output. The exit status, or -1 to go on.
int toolParseExit(ParseResult r, const char* argv0, const char* program, const char* version,
                  void (*usage)(FILE* to, const char* prog));

// Set by SIGINT or SIGTERM once toolCatchStopSignals has run; never cleared.
extern volatile sig_atomic_t toolStopRequested;
void toolCatchStopSignals();

// Sleeps until `deadline` on the monotonic clock; a stop request cuts the sleep short.
void toolSleepUntil(const struct timespec& deadline);

// A decimal number that starts with a digit and is nothing else; false when it is not one, or out
// of range (of the type, or of [min, max]).
bool parseU64(const char* s, uint64_t* out);
bool parseU32(const char* s, uint32_t min, uint32_t max, uint32_t* out);
