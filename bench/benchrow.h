// One line of the benchmark table: what was measured, against what, and the target it is held to.
// Every benchmark program prints its rows on standard output; bench/run.sh gathers them into one table.
#pragma once

#include <cstdio>
#include <string>
#include <thread>

// `higherIsBetter`: the ratio is ours / reference (throughput); otherwise reference-relative cost,
// ours / reference, with the target as an upper bound.
inline void benchRow(const char* group, const std::string& what, double ours, double reference, const char* unit,
                     const char* target, bool higherIsBetter, double bound)
{
    double ratio = reference > 0 ? ours / reference : 0;
    const char* verdict = "-";
    if (bound > 0)
        verdict = (higherIsBetter ? ratio >= bound : ratio <= bound) ? "met" : "missed";
    printf("ROW\t%s\t%s\t%.3f\t%.3f\t%s\t%.2f\t%s\t%s\n", group, what.c_str(), ours, reference, unit, ratio, target,
           verdict);
    fflush(stdout);
}

// A figure reported without a reference.
inline void benchFigure(const char* group, const std::string& what, double value, const char* unit,
                        const char* note)
{
    printf("ROW\t%s\t%s\t%.3f\t-\t%s\t-\t%s\t-\n", group, what.c_str(), value, unit, note);
    fflush(stdout);
}

// A figure held to a fixed target rather than a reference.
inline void benchTarget(const char* group, const std::string& what, double value, const char* unit,
                        const char* target, bool met)
{
    printf("ROW\t%s\t%s\t%.3f\t-\t%s\t-\t%s\t%s\n", group, what.c_str(), value, unit, target,
           met ? "met" : "missed");
    fflush(stdout);
}

inline unsigned benchCores()
{
    return std::thread::hardware_concurrency();
}
