// The decoders against memcpy of the same bytes, in the same run: the plain copy through the four
// copy workers (from a shared-memory object into a texture-sized buffer), the first frame after a
// rebuild (a buffer never touched before), and the black-run expansion on three kinds of content.
#include "PLORATHeader.h"
#include "benchrow.h"
#include "decode.h"
#include "producer.h"
#include "state.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

ProducerRegion gRegion;
std::string gName;
// Destination of the warm benchmarks. main fills it with ones before they run, so page faults on
// it stay out of their timings.
std::vector<uint8_t> gDst;

const size_t k1080 = 1920u * 1080u * 4u;  // 8,294,400 bytes
const size_t k480 = 640u * 480u * 4u;

void fillSource(size_t len)
{
    // Byte 0 is 0; byte 1 is 2654435761 >> 13 = 324027, cut to its low eight bits, 187. Writing
    // all len bytes also maps the source pages before timing starts.
    for (size_t i = 0; i < len; ++i)
        gRegion.data[i] = (uint8_t)(i * 2654435761u >> 13);
}

void BM_memcpy(benchmark::State& st)
{
    size_t len = (size_t)st.range(0);
    fillSource(len);
    for (auto _ : st) {
        memcpy(gDst.data(), gRegion.data, len);
        // Makes the compiler assume the written memory is read, so the copy cannot be optimised
        // away.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)len);
}

void BM_compNone(benchmark::State& st)
{
    size_t len = (size_t)st.range(0);
    fillSource(len);
    for (auto _ : st) {
        compFunc_NONE(gDst.data(), gRegion.data, len, PLORAT_DATA_MAX);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)len);
}

// A destination no one has touched yet, as after a texture rebuild: page faults included.
template <bool Workers>
void BM_firstFrame(benchmark::State& st)
{
    size_t len = k1080;
    fillSource(len);
    for (auto _ : st) {
        st.PauseTiming();
        // A new mapping each time round, because pages fault on first touch: 8,294,400 bytes are
        // 2025 pages of 4 KiB. The clock is paused for mapping and unmapping, leaving the copy and
        // its faults.
        void* fresh = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        st.ResumeTiming();
        if (Workers)
            compFunc_NONE((uint8_t*)fresh, gRegion.data, len, PLORAT_DATA_MAX);
        else
            memcpy(fresh, gRegion.data, len);
        benchmark::ClobberMemory();
        st.PauseTiming();
        munmap(fresh, len);
        st.ResumeTiming();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)len);
}

// Unencoded ARGB-sized data in which a given share of the groups lie in runs of black, in stretches
// of random length, encoded as the producer does.
std::vector<uint8_t> gEncoded;

// Builds stretches of three-byte groups. A share of 0 or less makes every group non-black, 1 or
// more makes every group black, and a value between alternates the two, about half each. longest
// must be at least 1, as it divides a random number.
void prepareRuns(double blackShare, size_t longest = 64)
{
    std::vector<uint8_t> plain(k1080);
    std::mt19937 rng(7);
    size_t groups = k1080 / 3, g = 0;
    bool black = false;
    while (g < groups) {
        size_t n = 1 + rng() % longest;
        bool thisBlack = blackShare >= 1.0 ? true : blackShare <= 0.0 ? false : black;
        // The second bound cuts the last stretch at the 2,764,800th group. Non-black bytes are
        // drawn from 1 to 255, so no literal group can turn out black by chance.
        for (size_t i = 0; i < n && g < groups; ++i, ++g)
            for (int b = 0; b < 3; ++b)
                plain[3 * g + b] = thisBlack ? 0 : (uint8_t)(1 + (rng() % 255));
        black = !black;
    }
    gEncoded.resize(PLORAT_DATA_MAX);
    size_t out = 0;
    if (!producerEncodeRuns(plain.data(), plain.size(), gEncoded.data(), gEncoded.size(), &out))
        abort();
    gEncoded.resize(out);
    memcpy(gRegion.data, gEncoded.data(), out);
}

void BM_rle(benchmark::State& st)
{
    prepareRuns(st.range(0) / 100.0, st.range(1));
    for (auto _ : st) {
        compFunc_BLACK_RLE(gDst.data(), gRegion.data, k1080, PLORAT_DATA_MAX);
        benchmark::ClobberMemory();
    }
    // Counts decoded bytes, not encoded ones, so the rate compares directly with memcpy's for the
    // same frame size.
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)k1080);
    st.counters["encoded_bytes"] = (double)gEncoded.size();
}

// Wall-clock time is needed because the work of other threads does not show in the calling
// thread's processor time.
BENCHMARK(BM_memcpy)->Arg(k1080)->Arg(k480)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_compNone)->Arg(k1080)->Arg(k480)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_firstFrame<false>)->Name("BM_firstFrame_memcpy")->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_firstFrame<true>)->Name("BM_firstFrame_compNone")->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_rle)->Args({50, 64})->Args({0, 64})->Args({100, 64})->Args({50, 1024})->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();

// Keeps the medians of every benchmark as the console reporter prints them.
class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, benchmark::BenchmarkReporter::Run> median;
    // Keys are the function name and arguments alone, such as BM_memcpy/8294400 or BM_rle/50/64,
    // without the min_time, repeats and real_time parts of the full name. main looks results up by
    // them.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = r;
        ConsoleReporter::ReportRuns(runs);
    }
    // Gives 0 for a benchmark that did not run, for instance one filtered out on the command line;
    // benchRow then prints a ratio of 0.
    double rate(const std::string& name)  // bytes per second
    {
        auto it = median.find(name);
        if (it == median.end())
            return 0;
        auto c = it->second.counters.find("bytes_per_second");
        return c == it->second.counters.end() ? 0 : c->second.value;
    }
    double seconds(const std::string& name)
    {
        auto it = median.find(name);
        // The adjusted time is per iteration in the benchmark's unit, nanoseconds by default:
        // 250,000 becomes 0.00025 s. Setting another unit on a benchmark would need another
        // divisor here.
        return it == median.end() ? 0 : it->second.GetAdjustedRealTime() / 1e9;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    gName = "plorat-bench-" + std::to_string(getpid());
    if (!producerOpen(&gRegion, gName.c_str()))
        return 1;
    gDst.assign(k1080 + 64, 1);
    resetState();
    startCopyThreads();

    benchmark::Initialize(&argc, argv);
    Collect rep;
    // Standard output carries the ROW lines that bench/run.sh gathers, so the library's own report
    // goes to standard error.
    rep.SetOutputStream(&std::cerr);
    rep.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&rep);
    stopCopyThreads();
    producerClose(&gRegion);
    producerRemove(gName.c_str());

    const double GB = 1e9;
    std::string cores = std::to_string(benchCores()) + " cores";
    std::string n1080 = std::to_string(k1080), n480 = std::to_string(k480);
    // A bound of 0 makes benchRow print - as the verdict, so the row is not judged below 4 cores
    // or when the core count is unknown and reported as 0.
    benchRow("plain copy", "compFunc_NONE 1920x1080 ARGB vs memcpy, GB/s (" + cores + ")",
             rep.rate("BM_compNone/" + n1080 + "") / GB, rep.rate("BM_memcpy/" + n1080 + "") / GB,
             "GB/s", ">= 1.5x memcpy on 4+ cores", true, benchCores() >= 4 ? 1.5 : 0);
    benchRow("plain copy", "compFunc_NONE 640x480 ARGB vs memcpy, time per frame ms",
             rep.seconds("BM_compNone/" + n480 + "") * 1e3,
             rep.seconds("BM_memcpy/" + n480 + "") * 1e3, "ms", "<= 1.5x memcpy time", false, 1.5);
    benchRow("plain copy", "first frame after a rebuild, 1920x1080 ARGB, GB/s",
             rep.rate("BM_firstFrame_compNone") / GB, rep.rate("BM_firstFrame_memcpy") / GB, "GB/s",
             "reported", true, 0);
    // The first string must match the Args registered for BM_rle, since it completes the lookup
    // key.
    const char* kinds[][2] = {{"50/64", "desktop-like (half the groups in runs of 1-64)"},
                              {"0/64", "all literals"},
                              {"100/64", "all runs"},
                              {"50/1024", "half in runs, stretches of 1-1024 groups"}};
    for (auto& k : kinds) {
        bool held = std::string(k[0]) == "50/64" || std::string(k[0]) == "0/64";
        benchRow("black runs", std::string("compFunc_BLACK_RLE ") + k[1] + ", output GB/s vs memcpy",
                 rep.rate(std::string("BM_rle/") + k[0] + "") / GB,
                 rep.rate("BM_memcpy/" + n1080 + "") / GB, "GB/s", held ? ">= 0.5x memcpy" : "reported", true,
                 held ? 0.5 : 0);
    }
    return 0;
}
