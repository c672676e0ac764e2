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
LoopFigures bareLoop(uint32_t sdlFormat, const std::vector<uint8_t>& f0, const std::vector<uint8_t>& f1,
                     uint32_t W = ::W, uint32_t H = ::H)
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
bool showTimed(ViewerRun& v, const Case& c, uint32_t comp, const std::vector<uint8_t>& plain, double* delay,
               uint32_t W = ::W, uint32_t H = ::H)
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
    // PIPELINE_ONE_CHARACTER=1: only the one-character cases (quicker, for comparing builds).
    const bool oneCharOnly = getenv("PIPELINE_ONE_CHARACTER") != nullptr;
    for (const Case& c : kCases) {
        if (oneCharOnly)
            break;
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

    // One character changed on a 1024 x 768 console: a 9 x 16 cell toggles between two glyphs, the
    // rest of the picture stays. Commit to acknowledgement (the frame on screen), against the bare
    // loop's whole-frame upload and present of the same size.
    {
        const uint32_t cw = 1024, ch = 768;
        ProducerPicture base{}, other{};
        producerPictureAlloc(&base, cw, ch);
        producerPictureAlloc(&other, cw, ch);
        // A dark console with grey text rows; the character cell at row 20, column 40.
        for (uint32_t y = 0; y < ch; ++y)
            for (uint32_t x = 0; x < cw; ++x) {
                uint8_t* px = base.rgb + ((size_t)y * cw + x) * 3;
                bool ink = (y % 16) < 12 && ((x * 7 + y * 3) % 11) < 4;
                px[0] = px[1] = px[2] = ink ? 0xAA : 0x00;
            }
        memcpy(other.rgb, base.rgb, (size_t)cw * ch * 3);
        for (uint32_t y = 20 * 16; y < 21 * 16; ++y)
            for (uint32_t x = 40 * 9; x < 41 * 9; ++x) {
                uint8_t* px = other.rgb + ((size_t)y * cw + x) * 3;
                px[0] = px[1] = px[2] = (x + y) % 2 ? 0xFF : 0x00;
            }
        std::vector<uint8_t> c0(PLORAT_DATA_MAX), c1(PLORAT_DATA_MAX), d(PLORAT_DATA_MAX);
        size_t len = 0;
        producerConvert(FRAME_TYPE_RGB, &base, nullptr, 0, c0.data(), c0.size(), &len);
        c0.resize(len);
        producerConvert(FRAME_TYPE_RGB, &other, nullptr, 0, c1.data(), c1.size(), &len);
        c1.resize(len);
        producerConvert(FRAME_TYPE_XOR, &other, &base, 0, d.data(), d.size(), &len);
        d.resize(len);  // the same delta takes base to other and back
        LoopFigures bare = bareLoop(SDL_PIXELFORMAT_RGB24, c0, c1, cw, ch);
        struct OneChar {
            const char* what;
            uint32_t type, comp;
        } cases[] = {{"RGB plain", FRAME_TYPE_RGB, FRAME_COMP_NONE},
                     {"RGB run-encoded", FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE},
                     {"XOR plain", FRAME_TYPE_XOR, FRAME_COMP_NONE},
                     {"XOR run-encoded", FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE}};
        // With PLORAT_REF_BIN, a second viewer (for example a build of an earlier version) on a region
        // of its own takes turns with ours, blocks of ten frames each, so that both meet the same load.
        const char* refBin = getenv("PLORAT_REF_BIN");
        ViewerRun rv;
        std::string refName = uniqueName("plorat-pipeline-ref");
        SpiceServer refServer;  // a SPICE server keeps one client: the second viewer has its own
        if (refBin && !spiceServerStart(&refServer, "", &why)) {
            fprintf(stderr, "pipeline_bench: %s\n", why.c_str());
            refBin = nullptr;
        }
        if (refBin) {
            producerOpen(&rv.region, refName.c_str());
            childStart(&rv.viewer, {refBin, "--shm", refName, "--port", std::to_string(refServer.port)});
        }
        for (const OneChar& oc : cases) {
            Case c{oc.what, oc.type, SDL_PIXELFORMAT_RGB24};
            std::vector<double> delays[2];
            ViewerRun* runs[2] = {&v, refBin ? &rv : nullptr};
            int next[2] = {0, 0};
            bool ok = true;
            v.counter = rv.counter = 0;
            const int block = 10;
            for (int done = 0; done < gFrames + 10 && ok; done += block)
                for (int k = 0; k < 2 && ok; ++k) {
                    if (!runs[k])
                        continue;
                    for (int j = 0; j < block && ok; ++j) {
                        int i = next[k]++;
                        const std::vector<uint8_t>& f = oc.type == FRAME_TYPE_XOR ? (i == 0 ? c0 : d) : (i % 2 ? c1 : c0);
                        double dl = 0;
                        ok = showTimed(*runs[k], c, oc.comp, f, &dl, cw, ch);
                        if (i >= 10 && j >= 2)  // the first frames after the other viewer's turn are kept too
                            delays[k].push_back(dl);
                    }
                }
            if (!ok || delays[0].empty()) {
                fprintf(stderr, "pipeline_bench: one character, %s: no acknowledgement\n", oc.what);
                continue;
            }
            LoopFigures ours = figures(delays[0]);
            std::string what = std::string(oc.what) + " 1024x768, commit to shown median ms";
            if (refBin && !delays[1].empty()) {
                LoopFigures before = figures(delays[1]);
                benchRow("one character", what + " vs before (reference build, taking turns)", ours.median * 1e3,
                         before.median * 1e3, "ms", "reported", false, 0);
                benchRow("one character", std::string(oc.what) + " 1024x768, 90th percentile vs before",
                         percentile(delays[0], 0.9) * 1e3, percentile(delays[1], 0.9) * 1e3, "ms", "reported", false, 0);
            }
            benchRow("one character", what + " vs bare whole-frame loop", ours.median * 1e3, bare.median * 1e3, "ms",
                     "reported", false, 0);
        }
        if (refBin) {
            childSignal(&rv.viewer, SIGTERM);
            int st;
            if (!childWait(&rv.viewer, 10000, &st))
                childKill(&rv.viewer);
            producerClose(&rv.region);
            producerRemove(refName.c_str());
            spiceServerStop(&refServer);
        }
        producerPictureFree(&base);
        producerPictureFree(&other);
    }

    // What SDL's conversion behind an RGB24 texture costs: the same loop with data already in a
    // format the renderer holds.
    if (!oneCharOnly) {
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
