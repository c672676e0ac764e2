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

#include <cstring>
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

long cpuTicks(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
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

// Processor share of one core while the region holds a frame that does not change, or no magic.
double idleCpu(const std::string& display, uint16_t port, bool withMagic, int seconds)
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
    childStart(&v, {PLORAT_BIN, "--shm", name, "--port", std::to_string(port)},
               {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11"});
    if (withMagic)
        producerWaitClient(&r, 1, 10000, nullptr);
    else
        sleepMs(1500);
    long t0 = cpuTicks(v.pid);
    sleepMs(seconds * 1000);
    long t1 = cpuTicks(v.pid);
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
    benchFigure("steady state", "processor time while the frame counter stays (one core = 100)",
                idleCpu(x.display, server.port, true, 5), "%", "reported");
    benchFigure("steady state", "processor time while the region holds no magic (one core = 100)",
                idleCpu(x.display, server.port, false, 5), "%", "reported");
    spiceServerStop(&server);
    xserverStop(&x);
    return 0;
}
