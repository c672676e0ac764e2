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
#include <sys/resource.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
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

// ---- Whole frames at a guest's rate: processor time, one core = 100 ----------------------------
// A guest's scrolling console sends whole 1024 x 768 RGB frames about 31.5 times a second. What
// presenting them costs the host: bare SDL loops in this process (the floor of a design that presents
// whole frames that way) and the viewer program shown the same frames at the same rate.

const uint32_t SW = 1024, SH = 768;
const double kRate = 31.5;
const double kSeconds = 8;

double cpuSecondsSelf()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// utime + stime of a process (all its threads), in seconds.
double cpuSecondsOf(int pid)
{
    return (double)processCpuTicks(pid) / sysconf(_SC_CLK_TCK);
}

void sleepUntil(double t)
{
    double d = t - nowSec();
    if (d > 0) {
        timespec ts{(time_t)d, (long)((d - (time_t)d) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

struct CpuFigures {
    double cpu;   // % of one core, the presenting process
    double xcpu;  // % of one core, the X server
    double fps;   // frames shown a second
};

enum class BareKind { OpenGL, WindowSurface };

// Presents f0, f1, f0, ... at kRate for kSeconds; the processor time of this process and of Xvfb
// during the paced part only (window creation and the first frames left out).
CpuFigures bareRate(BareKind kind, uint32_t sdlFormat, const std::vector<uint8_t>& f0, const std::vector<uint8_t>& f1,
                    int xpid)
{
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_Init(SDL_INIT_VIDEO);
    SDL_Window* win = SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, SW, SH,
                                       SDL_WINDOW_BORDERLESS);
    SDL_Renderer* r = nullptr;
    SDL_Texture* t = nullptr;
    int bpp = sdlFormat == SDL_PIXELFORMAT_RGB24 ? 3 : 4;
    if (kind == BareKind::OpenGL) {
        r = SDL_CreateRenderer(win, -1, 0);
        t = SDL_CreateTexture(r, sdlFormat, SDL_TEXTUREACCESS_STREAMING, SW, SH);
        SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
    }
    auto one = [&](int i) {
        const std::vector<uint8_t>& f = i % 2 ? f1 : f0;
        SDL_PumpEvents();
        if (kind == BareKind::OpenGL) {
            SDL_UpdateTexture(t, nullptr, f.data(), SW * bpp);
            SDL_RenderClear(r);
            SDL_RenderCopy(r, t, nullptr, nullptr);
            SDL_RenderPresent(r);
        } else {
            // The frames are given as XRGB8888, what an X11 window surface of depth 24 holds.
            SDL_Surface* s = SDL_GetWindowSurface(win);
            if (!s)
                return;
            for (uint32_t y = 0; y < SH; ++y)
                memcpy((uint8_t*)s->pixels + (size_t)y * s->pitch, f.data() + (size_t)y * SW * 4, SW * 4);
            SDL_UpdateWindowSurface(win);
        }
    };
    for (int i = 0; i < 10; ++i)
        one(i);
    int frames = (int)(kRate * kSeconds);
    double c0 = cpuSecondsSelf(), x0 = cpuSecondsOf(xpid), t0 = nowSec();
    for (int i = 0; i < frames; ++i) {
        sleepUntil(t0 + i / kRate);
        one(i);
    }
    double t1 = nowSec();
    CpuFigures out{100 * (cpuSecondsSelf() - c0) / (t1 - t0), 100 * (cpuSecondsOf(xpid) - x0) / (t1 - t0),
                   frames / (t1 - t0)};
    if (t)
        SDL_DestroyTexture(t);
    if (r)
        SDL_DestroyRenderer(r);
    SDL_DestroyWindow(win);
    SDL_Quit();
    return out;
}

// The viewer program shown a0, a1, a0, ... as plain RGB frames at kRate: each frame written once the
// viewer acknowledged the one before (or its slot came, whichever is later, up to one more slot).
CpuFigures viewerRate(const char* bin, uint16_t port, const ProducerPicture& a0, const ProducerPicture& a1, int xpid)
{
    ProducerRegion region{};
    std::string name = uniqueName("plorat-rate");
    producerOpen(&region, name.c_str());
    Child v;
    childStart(&v, {bin, "--shm", name, "--port", std::to_string(port)});
    uint64_t n = 0;
    auto write = [&](int i) {
        ++n;
        producerWritePicture(&region, FRAME_TYPE_RGB, FRAME_COMP_NONE, 0, i % 2 ? &a1 : &a0, nullptr, nullptr, n);
    };
    for (int i = 0; i < 10; ++i) {
        write(i);
        producerWaitClient(&region, n, 10000, nullptr);
    }
    int frames = (int)(kRate * kSeconds);
    uint64_t shown0 = producerClientFrame(&region);
    double c0 = cpuSecondsOf(v.pid), x0 = cpuSecondsOf(xpid), t0 = nowSec();
    for (int i = 0; i < frames; ++i) {
        sleepUntil(t0 + i / kRate);
        producerWaitClient(&region, n, (uint32_t)(1000 / kRate), nullptr);
        write(i);
    }
    producerWaitClient(&region, n, 200, nullptr);
    double t1 = nowSec();
    CpuFigures out{100 * (cpuSecondsOf(v.pid) - c0) / (t1 - t0), 100 * (cpuSecondsOf(xpid) - x0) / (t1 - t0),
                   (producerClientFrame(&region) - shown0) / (t1 - t0)};
    childSignal(&v, SIGTERM);
    int st;
    if (!childWait(&v, 10000, &st))
        childKill(&v);
    producerClose(&region);
    producerRemove(name.c_str());
    return out;
}

std::vector<uint8_t> xrgbOf(const ProducerPicture& p)
{
    std::vector<uint8_t> out((size_t)p.width * p.height * 4);
    for (size_t i = 0; i < (size_t)p.width * p.height; ++i) {
        out[4 * i + 0] = p.rgb[3 * i + 2];
        out[4 * i + 1] = p.rgb[3 * i + 1];
        out[4 * i + 2] = p.rgb[3 * i + 0];
        out[4 * i + 3] = 0;
    }
    return out;
}

void wholeFramesAtGuestRate(const char* viewerBin, uint16_t port, int xpid)
{
    // p0 and p1 differ in every pixel (no channel zero, so no run of black either); `band` is p0 with
    // the top tenth of the rows taken from p1.
    struct Owned {
        ProducerPicture p{};
        explicit Owned(uint32_t seed)
        {
            producerPictureAlloc(&p, SW, SH);
            for (size_t i = 0; i < (size_t)SW * SH * 3; ++i)
                p.rgb[i] = (uint8_t)(1 + (i * 7 + seed * 101 + i / (SW * 3) * 13) % 254);
        }
        ~Owned() { producerPictureFree(&p); }
    } p0(0), p1(1), band(0);
    uint32_t bandRows = SH / 10;
    memcpy(band.p.rgb, p1.p.rgb, (size_t)SW * bandRows * 3);
    std::vector<uint8_t> rgb0(p0.p.rgb, p0.p.rgb + (size_t)SW * SH * 3), rgb1(p1.p.rgb, p1.p.rgb + (size_t)SW * SH * 3);
    std::vector<uint8_t> x0 = xrgbOf(p0.p), x1 = xrgbOf(p1.p);
    const char* g = "whole frames at 31.5/s";
    const char* unit = "% core";
    CpuFigures floor = bareRate(BareKind::OpenGL, SDL_PIXELFORMAT_RGB888, x0, x1, xpid);
    fprintf(stderr, "bare XRGB8888: %.1f %% cpu, Xvfb %.1f %%, %.1f frames/s\n", floor.cpu, floor.xcpu, floor.fps);
    benchFigure(g, "(a) bare SDL OpenGL loop, XRGB8888 streaming texture, 1024x768, processor time", floor.cpu, unit,
                "floor of presenting whole frames");
    struct Row {
        std::string what;
        CpuFigures f;
    };
    std::vector<Row> rows;
    rows.push_back({"(b) bare SDL OpenGL loop, RGB24 texture (SDL converts)",
                    bareRate(BareKind::OpenGL, SDL_PIXELFORMAT_RGB24, rgb0, rgb1, xpid)});
    rows.push_back({"(c) viewer, plain RGB frames, every pixel changing", viewerRate(viewerBin, port, p0.p, p1.p, xpid)});
    rows.push_back({"(c) viewer, plain RGB frames, a tenth of the rows changing",
                    viewerRate(viewerBin, port, p0.p, band.p, xpid)});
    rows.push_back({"(d) bare SDL window surface (no renderer), XRGB8888",
                    bareRate(BareKind::WindowSurface, 0, x0, x1, xpid)});
    for (const Row& r : rows) {
        fprintf(stderr, "%s: %.1f %% cpu, Xvfb %.1f %%, %.1f frames/s\n", r.what.c_str(), r.f.cpu, r.f.xcpu, r.f.fps);
        benchRow(g, r.what + ", processor time vs (a)", r.f.cpu, floor.cpu, unit, "reported", false, 0);
    }
    benchFigure(g, "(a) Xvfb's processor time meanwhile", floor.xcpu, unit, "reported");
    for (const Row& r : rows)
        benchRow(g, r.what + ", Xvfb's processor time vs (a)'s", r.f.xcpu, floor.xcpu, unit, "reported", false, 0);
    benchFigure(g, "(a) frames shown a second", floor.fps, "frames/s", "reported");
    for (const Row& r : rows)
        benchFigure(g, r.what + ", frames shown a second", r.f.fps, "frames/s", "reported");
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

    // PIPELINE_WHOLE_FRAMES_ONLY=1: only the processor time of whole frames at a guest's rate.
    if (!getenv("PIPELINE_ONE_CHARACTER"))
        wholeFramesAtGuestRate(viewerBin, server.port, x.proc.pid);
    if (getenv("PIPELINE_WHOLE_FRAMES_ONLY")) {
        spiceServerStop(&server);
        xserverStop(&x);
        return 0;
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
