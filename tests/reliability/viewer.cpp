/*
 * Runs the viewer program against a shared-memory region that the test writes, and reads its X
 * window back to judge what it shows. A test starts the viewer, writes a picture under a counter,
 * compares the window with that picture and finally stops it, passing the same ViewerRun
 * throughout. That record carries the region, its name, the display and the child process from one
 * call to the next.
 */
#include "viewer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/mman.h>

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
    // The child is ended first, while its region is still mapped and named. Clearing the name at
    // the end lets a second call skip the removal.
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
    // Grabs at least once even when ms is 0. *shot stays as the caller left it if no grab
    // succeeds.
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
            // Sizes are compared first, so the loops below index both pictures only within their
            // bounds.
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
    // A line such as "VmRSS:   5120 kB" gives 5120: the six characters of the label are skipped
    // and atol stops at the unit.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return 0;
}
