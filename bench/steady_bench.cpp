// Steady state: heap allocations per frame once running, counted (our own frame path in this process;
// the whole viewer process, drivers included, through a preloaded counter), and the processor time the
// viewer uses while no frame arrives.
#include "PLORATHeader.h"
#include "alloc_count.h"
#include "benchrow.h"
#include "decode.h"
#include "pass.h"
#include "producer.h"
#include "proc.h"
#include "qemu.h"
#include "state.h"
#include "xserver.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> gTexture(1920 * 1080 * 4);

bool fakeRebuild(void*, const PLORATHeader&) { return true; }
void fakeDrop(void*) {}
void realDecode(void*, const PLORATHeader& hdr, const uint8_t* data)
{
    compFuncFor(hdr.compType)(gTexture.data(), data, (size_t)hdr.stride * hdr.height * 4, PLORAT_DATA_MAX);
}

// Shows `frames` paced frames in a viewer with the allocation counter preloaded; the process's total.
long viewerAllocations(const std::string& display, uint16_t port, int frames, uint32_t comp)
{
    std::string name = uniqueName("plorat-steady-v"), countFile = "/tmp/" + name + ".count";
    ProducerRegion r{};
    producerOpen(&r, name.c_str());
    Child v;
    childStart(&v, {PLORAT_BIN, "--shm", name, "--port", std::to_string(port)},
               {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "LD_PRELOAD=" ALLOC_PRELOAD,
                "PLORAT_ALLOC_COUNT_FILE=" + countFile});
    ProducerPicture pic{};
    producerPictureAlloc(&pic, 1280, 720);
    for (int i = 1; i <= frames; ++i) {
        producerDrawMoving(&pic, i);
        producerWritePicture(&r, FRAME_TYPE_ARGB, comp, 0, &pic, nullptr, nullptr, i);
        producerWaitClient(&r, i, 5000, nullptr);
    }
    childSignal(&v, SIGTERM);
    int st;
    childWait(&v, 10000, &st);
    long count = -1;
    std::ifstream f(countFile);
    f >> count;
    unlink(countFile.c_str());
    producerPictureFree(&pic);
    producerClose(&r);
    producerRemove(name.c_str());
    return count;
}

double nowSec()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The delay from the counter's change to the viewer's acknowledgement of a 640 x 480 ARGB frame that
// follows `stillMs` milliseconds without a frame; the median of `rounds` frames, in milliseconds.
double firstFrameDelay(const char* bin, const std::string& display, uint16_t port, int stillMs, int rounds)
{
    std::string name = uniqueName("plorat-first");
    ProducerRegion r{};
    producerOpen(&r, name.c_str());
    ProducerPicture pic{};
    producerPictureAlloc(&pic, 640, 480);
    producerDrawMoving(&pic, 0);
    producerWritePicture(&r, FRAME_TYPE_ARGB, 0, 0, &pic, nullptr, nullptr, 1);
    Child v;
    childStart(&v, {bin, "--shm", name, "--port", std::to_string(port)},
               {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11"});
    producerWaitClient(&r, 1, 10000, nullptr);
    std::vector<double> delays;
    timespec pause{0, 20000};
    for (int i = 0; i < rounds; ++i) {
        sleepMs(stillMs);
        uint64_t n = (uint64_t)i + 2;
        // The data and header first, then the counter, timed from the counter on.
        producerDrawMoving(&pic, n);
        producerWritePicture(&r, FRAME_TYPE_ARGB, 0, 0, &pic, nullptr, nullptr, n - 1);
        double t0 = nowSec();
        publishFrames(r.hdr, n);
        while (producerClientFrame(&r) != n && nowSec() - t0 < 5)
            nanosleep(&pause, nullptr);
        delays.push_back(nowSec() - t0);
    }
    childSignal(&v, SIGTERM);
    int st;
    childWait(&v, 10000, &st);
    producerPictureFree(&pic);
    producerClose(&r);
    producerRemove(name.c_str());
    return median(delays) * 1e3;
}

// Processor share of one core while the region holds a frame that does not change, or no magic.
double idleCpu(const char* bin, const std::string& display, uint16_t port, bool withMagic, int seconds)
{
    std::string name = uniqueName("plorat-idle");
    ProducerRegion r{};
    producerOpen(&r, name.c_str());
    if (withMagic) {
        ProducerPicture pic{};
        producerPictureAlloc(&pic, 640, 480);
        producerDrawBars(&pic);
        producerWritePicture(&r, FRAME_TYPE_ARGB, 0, 0, &pic, nullptr, nullptr, 1);
        producerPictureFree(&pic);
    }
    Child v;
    childStart(&v, {bin, "--shm", name, "--port", std::to_string(port)},
               {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11"});
    if (withMagic)
        producerWaitClient(&r, 1, 10000, nullptr);
    else
        sleepMs(1500);
    long t0 = processCpuTicks(v.pid);
    sleepMs(seconds * 1000);
    long t1 = processCpuTicks(v.pid);
    childSignal(&v, SIGTERM);
    int st;
    childWait(&v, 10000, &st);
    producerClose(&r);
    producerRemove(name.c_str());
    return 100.0 * (t1 - t0) / sysconf(_SC_CLK_TCK) / seconds;
}

}  // namespace

int main()
{
    resetState();
    startCopyThreads();

    // Our frame path in this process: allocations on this thread during the passes.
    {
        ProducerRegion r{};
        std::string name = uniqueName("plorat-steady");
        producerOpen(&r, name.c_str());
        ProducerPicture pic{};
        producerPictureAlloc(&pic, 1280, 720);
        RenderLoopState loop;
        renderLoopInit(&loop);
        PassOps ops{};
        ops.rebuild = fakeRebuild;
        ops.drop = fakeDrop;
        ops.present = realDecode;
        const int frames = 400;
        uint64_t during = 0;
        for (int i = 1; i <= frames; ++i) {
            producerDrawMoving(&pic, i);
            producerWritePicture(&r, FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, 0, &pic, nullptr, nullptr, i);
            uint64_t mark = allocationsOnThisThread();
            renderPass(&loop, r.hdr, ops);
            if (i > 1)
                during += allocationsOnThisThread() - mark;
        }
        benchTarget("steady state", "heap allocations per frame in our frame path (pass, checks, decoder)",
                    (double)during / (frames - 1), "allocs", "0", during == 0);
        producerPictureFree(&pic);
        producerClose(&r);
        producerRemove(name.c_str());
    }
    stopCopyThreads();

    XServer x;
    std::string why;
    if (!xserverStart(&x, &why))
        return 1;
    SpiceServer server;
    if (!spiceServerStart(&server, "", &why))
        return 1;
    for (uint32_t comp : {FRAME_COMP_NONE, FRAME_COMP_BLACK_RLE}) {
        long a = viewerAllocations(x.display, server.port, 100, comp);
        long b = viewerAllocations(x.display, server.port, 300, comp);
        double perFrame = (b - a) / 200.0;
        benchFigure("steady state",
                    std::string("heap allocations per frame, whole viewer process (SDL, Mesa, X11 included), ARGB ") +
                        (comp ? "run-encoded" : "plain"),
                    perFrame, "allocs", "reported");
    }
    // Idle cost and the delay it may add, against the viewer given in PLORAT_REF_BIN (for example a
    // build of an earlier version) when there is one, in the same run.
    const char* ref = getenv("PLORAT_REF_BIN");
    struct Idle {
        const char* what;
        bool magic;
    } idles[] = {{"processor time with a still frame (counter unchanged), one core = 100", true},
                 {"processor time while the region holds no magic, one core = 100", false}};
    for (const Idle& c : idles) {
        double ours = idleCpu(PLORAT_BIN, x.display, server.port, c.magic, 5);
        if (ref)
            benchFigure("idle", std::string(c.what) + ", before (reference build)",
                        idleCpu(ref, x.display, server.port, c.magic, 5), "%", "reported");
        benchTarget("idle", c.what, ours, "%", "<= 1 %", ours <= 1.0);
    }
    struct Still {
        const char* what;
        int ms;
        int rounds;
    } stills[] = {{"after 1 s without a frame", 1000, 15}, {"at 30 frames/s (33 ms apart)", 33, 60}};
    for (const Still& c : stills) {
        double ours = firstFrameDelay(PLORAT_BIN, x.display, server.port, c.ms, c.rounds);
        std::string what = std::string("commit to acknowledgement, 640x480 ARGB frame ") + c.what + ", median";
        if (ref) {
            double before = firstFrameDelay(ref, x.display, server.port, c.ms, c.rounds);
            benchRow("idle", what + " vs before (reference build)", ours, before, "ms",
                     c.ms > 100 ? "<= before + 1 ms" : "= before", false, 0);
        } else {
            benchFigure("idle", what, ours, "ms", "reported");
        }
    }
    spiceServerStop(&server);
    xserverStop(&x);
    return 0;
}
