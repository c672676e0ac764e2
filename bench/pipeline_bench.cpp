// The whole frame path under a real X server: the viewer program shows 1920 x 1080 frames written by a
// producer that waits for each acknowledgement, for every frame type, plain and run-encoded. Compared,
// in the same run and on the same X server and renderer, with a bare SDL loop that uploads the same
// frames to a streaming texture of the same format and size and presents them.
#include "PLORATHeader.h"
#include "benchrow.h"
#include "frame.h"
#include "producer.h"
#include "proc.h"
#include "qemu.h"
#include "xserver.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const uint32_t W = 1920, H = 1080;
int gFrames = 120;

double nowSec()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Case {
    const char* name;
    uint32_t type;
    uint32_t sdlFormat;  // what the bare loop's texture holds
};

const Case kCases[] = {
    {"ARGB", FRAME_TYPE_ARGB, SDL_PIXELFORMAT_ARGB8888},
    {"RGB", FRAME_TYPE_RGB, SDL_PIXELFORMAT_RGB24},
    {"YUV420P", FRAME_TYPE_YUV420P, SDL_PIXELFORMAT_YV12},
    {"ARGB10", FRAME_TYPE_ARGB10, SDL_PIXELFORMAT_ARGB2101010},
    {"XOR", FRAME_TYPE_XOR, SDL_PIXELFORMAT_RGB24},
};

// Two pictures that differ everywhere, with black areas for the run encoder.
void makePictures(ProducerPicture* a, ProducerPicture* b)
{
    producerPictureAlloc(a, W, H);
    producerPictureAlloc(b, W, H);
    producerDrawMoving(a, 10);
    producerDrawMoving(b, 50);
    for (ProducerPicture* p : {a, b})
        for (uint32_t y = 0; y < H; y += 2)
            memset(p->rgb + (size_t)y * W * 3, 0, W * 3 / 2);  // every other row half black
}

// Unencoded data of frame i of a case: A, B, A, B ... (XOR: the change from the frame before).
std::vector<uint8_t> frameData(const Case& c, const ProducerPicture& a, const ProducerPicture& b, int i)
{
    std::vector<uint8_t> out(PLORAT_DATA_MAX);
    size_t len = 0;
    const ProducerPicture& pic = i % 2 ? b : a;
    const ProducerPicture* prev = c.type == FRAME_TYPE_XOR && i > 0 ? (i % 2 ? &a : &b) : nullptr;
    producerConvert(c.type, &pic, prev, 0, out.data(), out.size(), &len);
    out.resize(len);
    return out;
}

struct LoopFigures {
    double fps = 0, median = 0, p99 = 0;  // seconds
};

LoopFigures figures(const std::vector<double>& times)
{
    LoopFigures f;
    double sum = 0;
    for (double t : times)
        sum += t;
    f.fps = times.size() / sum;
    f.median = percentile(times, 0.5);
    f.p99 = percentile(times, 0.99);
    return f;
}

// The reference: upload, clear, copy, present, as plainly as SDL allows.
LoopFigures bareLoop(uint32_t sdlFormat, const std::vector<uint8_t>& f0, const std::vector<uint8_t>& f1)
{
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_Init(SDL_INIT_VIDEO);
    SDL_Window* win = SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, W, H, SDL_WINDOW_BORDERLESS);
    SDL_Renderer* r = SDL_CreateRenderer(win, -1, 0);
    SDL_Texture* t = SDL_CreateTexture(r, sdlFormat, SDL_TEXTUREACCESS_STREAMING, W, H);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
    int bpp = sdlFormat == SDL_PIXELFORMAT_RGB24 ? 3 : 4;
    std::vector<double> times;
    for (int i = 0; i < gFrames + 10; ++i) {
        const std::vector<uint8_t>& f = i % 2 ? f1 : f0;
        SDL_PumpEvents();
        double t0 = nowSec();
        if (sdlFormat == SDL_PIXELFORMAT_YV12)
            SDL_UpdateYUVTexture(t, nullptr, f.data(), W, f.data() + W * H, W / 2, f.data() + W * H + W * H / 4, W / 2);
        else
            SDL_UpdateTexture(t, nullptr, f.data(), W * bpp);
        SDL_RenderClear(r);
        SDL_RenderCopy(r, t, nullptr, nullptr);
        SDL_RenderPresent(r);
        if (i >= 10)
            times.push_back(nowSec() - t0);
    }
    SDL_DestroyTexture(t);
    SDL_DestroyRenderer(r);
    SDL_DestroyWindow(win);
    SDL_Quit();
    return figures(times);
}

struct ViewerRun {
    ProducerRegion region{};
    Child viewer;
    uint64_t counter = 0;
};

// Writes frame data and header, then the counter, and times the change of the counter to the
// viewer's acknowledgement.
bool showTimed(ViewerRun& v, const Case& c, uint32_t comp, const std::vector<uint8_t>& plain, double* delay)
{
    ProducerFormat f{c.type, comp, W, H, W};
    uint8_t* data = v.region.data;
    size_t len = plain.size();
    if (comp == FRAME_COMP_BLACK_RLE && producerTypeEncoded(c.type)) {
        if (!producerEncodeRuns(plain.data(), plain.size(), data, PLORAT_DATA_MAX, &len))
            return false;
    } else {
        memcpy(data, plain.data(), len);
    }
    // Header fields, then the counter: what producerWriteFrame does, with the time taken at the counter.
    memcpy(v.region.hdr->magic, PLORAT_MAGIC, PLORAT_MAGIC_LEN);
    v.region.hdr->version = 1;
    v.region.hdr->frameType = f.frameType;
    v.region.hdr->compType = f.compType;
    v.region.hdr->width = f.width;
    v.region.hdr->height = f.height;
    v.region.hdr->stride = f.stride;
    v.region.hdr->dataLen = (uint32_t)len;
    uint64_t n = ++v.counter;
    double t0 = nowSec();
    publishFrames(v.region.hdr, n);
    timespec pause{0, 20000};
    while (producerClientFrame(&v.region) != n) {
        if (nowSec() - t0 > 5)
            return false;
        nanosleep(&pause, nullptr);
    }
    *delay = nowSec() - t0;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        gFrames = std::max(10, atoi(argv[1]));
    const char* viewerBin = getenv("PLORAT_BIN");
    if (!viewerBin)
        viewerBin = "build/plorat";

    XServer x;
    std::string why;
    if (!xserverStart(&x, &why)) {
        fprintf(stderr, "pipeline_bench: %s\n", why.c_str());
        return 1;
    }
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    SpiceServer server;
    if (!spiceServerStart(&server, "", &why)) {
        fprintf(stderr, "pipeline_bench: %s\n", why.c_str());
        xserverStop(&x);
        return 1;
    }

    ProducerPicture a{}, b{};
    makePictures(&a, &b);

    ViewerRun v;
    std::string name = uniqueName("plorat-pipeline");
    producerOpen(&v.region, name.c_str());
    childStart(&v.viewer, {viewerBin, "--shm", name, "--port", std::to_string(server.port)});

    std::string cores = std::to_string(benchCores()) + " cores";
    for (const Case& c : kCases) {
        std::vector<uint8_t> f0 = frameData(c, a, b, 0), f1 = frameData(c, a, b, 1), f2 = frameData(c, a, b, 2);
        LoopFigures bare = bareLoop(c.sdlFormat, c.type == FRAME_TYPE_XOR ? f1 : f0, f1);
        fprintf(stderr, "bare %s: %.1f frames/s, median %.2f ms\n", c.name, bare.fps, bare.median * 1e3);
        for (uint32_t comp : {FRAME_COMP_NONE, FRAME_COMP_BLACK_RLE}) {
            std::vector<double> delays;
            bool ok = true;
            if (c.type == FRAME_TYPE_XOR)
                v.counter = 0;  // an XOR stream starts at counter 1 with the whole picture
            for (int i = 0; i < gFrames + 10 && ok; ++i) {
                const std::vector<uint8_t>& f = i == 0 ? f0 : (i % 2 ? f1 : f2);
                double d = 0;
                ok = showTimed(v, c, comp, f, &d);
                if (i >= 10)
                    delays.push_back(d);
            }
            std::string what = std::string(c.name) + (comp ? " run-encoded" : " plain");
            if (!ok || delays.empty()) {
                fprintf(stderr, "pipeline_bench: %s: no acknowledgement\n%s\n", what.c_str(),
                        childOutput(&v.viewer).c_str());
                continue;
            }
            LoopFigures ours = figures(delays);
            benchRow("frame path", what + ", frames/s vs bare SDL loop (" + cores + ")", ours.fps, bare.fps,
                     "frames/s", ">= 0.9x bare", true, 0.9);
            benchRow("frame path", what + ", median delay ms vs bare frame time", ours.median * 1e3,
                     bare.median * 1e3, "ms", "<= 1.1x bare", false, 1.1);
            benchFigure("frame path", what + ", 99th percentile delay", ours.p99 * 1e3, "ms", "reported");
        }
    }

    // What SDL's conversion behind an RGB24 texture costs: the same loop with data already in a
    // format the renderer holds.
    {
        std::vector<uint8_t> rgb0 = frameData(kCases[1], a, b, 0), rgb1 = frameData(kCases[1], a, b, 1);
        std::vector<uint8_t> x0(W * H * 4), x1(W * H * 4);
        for (size_t i = 0; i < (size_t)W * H; ++i)
            for (int k = 0; k < 3; ++k) {
                x0[4 * i + 2 - k] = rgb0[3 * i + k];
                x1[4 * i + 2 - k] = rgb1[3 * i + k];
            }
        LoopFigures conv = bareLoop(SDL_PIXELFORMAT_RGB24, rgb0, rgb1);
        LoopFigures native = bareLoop(SDL_PIXELFORMAT_RGB888, x0, x1);
        benchRow("frame path", "bare loop RGB24 (converted by SDL) vs XRGB8888 (held natively), frame time ms",
                 conv.median * 1e3, native.median * 1e3, "ms", "reported", false, 0);
    }

    childSignal(&v.viewer, SIGTERM);
    int st;
    if (!childWait(&v.viewer, 10000, &st))
        childKill(&v.viewer);
    producerClose(&v.region);
    producerRemove(name.c_str());
    producerPictureFree(&a);
    producerPictureFree(&b);
    spiceServerStop(&server);
    xserverStop(&x);
    return 0;
}
