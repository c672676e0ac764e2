#include "viewer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/mman.h>

Picture::Picture(uint32_t w, uint32_t h, uint32_t seed)
{
    producerPictureAlloc(&p, w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = p.rgb + ((size_t)y * w + x) * 3;
            px[0] = (uint8_t)((x * 37 + y * 11 + seed) % 254 + 1);
            px[1] = (uint8_t)((x * 5 + y * 53 + seed * 3) % 254 + 1);
            px[2] = (uint8_t)((x * 71 + y * 29 + seed * 7) % 254 + 1);
        }
}

Picture::~Picture()
{
    producerPictureFree(&p);
}

uint32_t Picture::rgb(uint32_t x, uint32_t y) const
{
    const uint8_t* px = p.rgb + ((size_t)y * p.width + x) * 3;
    return (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2];
}

bool viewerStart(ViewerRun* v, const std::string& display, uint16_t port, std::vector<std::string> env)
{
    v->display = display;
    v->name = uniqueName("plorat-rel");
    shm_unlink(("/" + v->name).c_str());
    if (!producerOpen(&v->region, v->name.c_str()))
        return false;
    env.push_back("DISPLAY=" + display);
    env.push_back("SDL_VIDEODRIVER=x11");
    // The viewer built in this tree: the ThreadSanitizer tree runs these tests on its own build.
    return childStart(&v->proc, {PLORAT_BIN, "--shm", v->name, "--port", std::to_string(port)}, env);
}

void viewerStop(ViewerRun* v)
{
    childTerminate(&v->proc, 10000);
    if (v->region.base)
        producerClose(&v->region);
    if (!v->name.empty())
        producerRemove(v->name.c_str());
    v->name.clear();
}

bool viewerShow(ViewerRun* v, uint32_t type, uint32_t comp, const Picture& pic, uint64_t counter)
{
    return producerWritePicture(&v->region, type, comp, 0, &pic.p, nullptr, nullptr, counter) &&
           producerWaitClient(&v->region, counter, 10000, nullptr);
}

bool viewerWindow(ViewerRun* v, const std::function<bool(const WindowShot&)>& ok, WindowShot* shot, int ms)
{
    long long end = nowMs() + ms;
    do {
        WindowShot s;
        if (xserverGrab(v->display, kTitle, &s)) {
            *shot = s;
            if (ok(s))
                return true;
        }
        sleepMs(20);
    } while (nowMs() < end && childRunning(&v->proc));
    return false;
}

bool viewerShows(ViewerRun* v, const Picture& pic, std::string* why, int ms)
{
    WindowShot shot;
    std::string last = "no window";
    bool ok = viewerWindow(
        v,
        [&](const WindowShot& s) {
            if (s.width != (int)pic.p.width || s.height != (int)pic.p.height) {
                last = "window is " + std::to_string(s.width) + "x" + std::to_string(s.height);
                return false;
            }
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x)
                    if (s.at(x, y) != pic.rgb(x, y)) {
                        char buf[96];
                        snprintf(buf, sizeof buf, "pixel (%d,%d) is %06x, want %06x", x, y, s.at(x, y),
                                 pic.rgb(x, y));
                        last = buf;
                        return false;
                    }
            return true;
        },
        &shot, ms);
    if (!ok && why)
        *why = last;
    return ok;
}

long residentKiB(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return 0;
}

bool xdotool(const std::string& display, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c;
    int st = -1;
    return childStart(&c, argv, {"DISPLAY=" + display}) && childWait(&c, 20000, &st) && st == 0;
}
