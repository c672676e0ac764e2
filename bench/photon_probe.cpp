// The side-by-side benchmark's eye and hand: types letters into a viewer's window through XTest and
// polls the window's pixels at the line the letters appear on (XShmGetImage in a tight loop), so that
// the time from a key to its photon is measured the same way for every viewer. With the viewer's
// shared region named it also watches the region's `frames` (the producer's commit) and
// `clientFrame` (the viewer's "shown"), which split the delay into its stages. It also counts a
// window's updates a second, and summarises the samples of several runs.
//
//   photon_probe keys  --window ID [--count N] [--hold-ms H] [--shm NAME] [--seed S] [--label L]
//   photon_probe count --window ID --seconds S
//   photon_probe report LABEL FILE...
//
// `keys` prints one line a key: "SAMPLE label photon_ms commit_ms shown_ms" (-1 where not known);
// `count` prints "UPDATES n_per_second"; `report` prints "STAT label n median p90 commit shown pixels"
// (medians of the stages, -1 without them) over the SAMPLE lines of the files with that label.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace {

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void sleepMs(double ms)
{
    if (ms <= 0)
        return;
    timespec ts = {(time_t)(ms / 1000), (long)(((long long)(ms * 1e6)) % 1000000000LL)};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
        ;
}

// A band of the screen read through a shared-memory image.
struct Grab {
    Display* dpy = nullptr;
    XImage* img = nullptr;
    XShmSegmentInfo shm{};
    int x = 0, y = 0, w = 0, h = 0;
};

bool grabOpen(Grab* g, Display* dpy, int x, int y, int w, int h)
{
    g->dpy = dpy;
    g->x = x;
    g->y = y;
    g->w = w;
    g->h = h;
    int scr = DefaultScreen(dpy);
    g->img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, nullptr, &g->shm,
                             w, h);
    if (!g->img)
        return false;
    g->shm.shmid = shmget(IPC_PRIVATE, (size_t)g->img->bytes_per_line * h, IPC_CREAT | 0600);
    if (g->shm.shmid < 0)
        return false;
    g->shm.shmaddr = g->img->data = (char*)shmat(g->shm.shmid, nullptr, 0);
    g->shm.readOnly = False;
    if (!XShmAttach(dpy, &g->shm))
        return false;
    XSync(dpy, False);
    shmctl(g->shm.shmid, IPC_RMID, nullptr);
    return true;
}

void grabClose(Grab* g)
{
    if (!g->img)
        return;
    XShmDetach(g->dpy, &g->shm);
    XDestroyImage(g->img);
    shmdt(g->shm.shmaddr);
    g->img = nullptr;
}

bool grab(Grab* g)
{
    return XShmGetImage(g->dpy, DefaultRootWindow(g->dpy), g->img, g->x, g->y, AllPlanes);
}

size_t grabBytes(const Grab& g)
{
    return (size_t)g.img->bytes_per_line * g.h;
}

// The window's place on the screen.
bool windowRect(Display* dpy, Window w, int* x, int* y, int* wd, int* ht)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a))
        return false;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, x, y, &child);
    int sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
    *x = std::max(0, *x);
    *y = std::max(0, *y);
    *wd = std::min(a.width, sw - *x);
    *ht = std::min(a.height, sh - *y);
    return *wd > 0 && *ht > 0;
}

// The region's two counters, read without taking part.
struct Region {
    const uint8_t* base = nullptr;
    uint64_t frames() const { return base ? __atomic_load_n((const uint64_t*)(base + 48), __ATOMIC_ACQUIRE) : 0; }
    uint64_t client() const { return base ? __atomic_load_n((const uint64_t*)(base + 56), __ATOMIC_ACQUIRE) : 0; }
};

bool regionOpen(Region* r, const char* name)
{
    std::string path = std::string("/dev/shm/") + name;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "probe: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return false;
    r->base = (const uint8_t*)p;
    return true;
}

void sendKey(Display* dpy, KeyCode kc, bool down)
{
    XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime);
}

void tap(Display* dpy, KeySym ks)
{
    KeyCode kc = XKeysymToKeycode(dpy, ks);
    sendKey(dpy, kc, true);
    sendKey(dpy, kc, false);
    XFlush(dpy);
}

void focus(Display* dpy, Window w)
{
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
}

// Waits until the grabbed area has not changed for `stillMs` (at most `maxMs`).
void waitStill(Grab* g, double stillMs, double maxMs)
{
    std::vector<uint8_t> last(grabBytes(*g));
    grab(g);
    memcpy(last.data(), g->img->data, last.size());
    double since = nowMs(), end = since + maxMs;
    while (nowMs() < end) {
        sleepMs(20);
        grab(g);
        if (memcmp(last.data(), g->img->data, last.size()) != 0) {
            memcpy(last.data(), g->img->data, last.size());
            since = nowMs();
        } else if (nowMs() - since >= stillMs)
            return;
    }
}

// Finds the rows a typed letter changes: types 'x', looks for the change in the whole window, and
// takes it back with a BackSpace. False when no key shows within a few tries.
bool findLine(Display* dpy, Window win, int* top, int* bottom)
{
    int x, y, w, h;
    if (!windowRect(dpy, win, &x, &y, &w, &h))
        return false;
    Grab g;
    if (!grabOpen(&g, dpy, x, y, w, h))
        return false;
    bool found = false;
    for (int attempt = 0; attempt < 6 && !found; attempt++) {
        focus(dpy, win);
        waitStill(&g, 400, 4000);
        std::vector<uint8_t> before(grabBytes(g));
        memcpy(before.data(), g.img->data, before.size());
        tap(dpy, XK_x);
        double end = nowMs() + 1500;
        while (nowMs() < end && !found) {
            sleepMs(5);
            grab(&g);
            found = memcmp(before.data(), g.img->data, before.size()) != 0;
        }
        if (!found)
            continue;
        waitStill(&g, 300, 2000);
        int bpl = g.img->bytes_per_line;
        *top = -1;
        for (int r = 0; r < h; r++) {
            if (memcmp(before.data() + (size_t)r * bpl, g.img->data + (size_t)r * bpl, (size_t)bpl) != 0) {
                if (*top < 0)
                    *top = r;
                *bottom = r;
            }
        }
        found = *top >= 0;
    }
    if (found) {
        tap(dpy, XK_BackSpace);
        waitStill(&g, 300, 2000);
        *top += y;
        *bottom += y;
    }
    grabClose(&g);
    return found;
}

int cmdKeys(int argc, char** argv)
{
    Window win = 0;
    int count = 12, holdMs = 0;
    unsigned seed = (unsigned)time(nullptr);
    const char* shmName = nullptr;
    std::string label = "viewer";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--window")
            win = (Window)strtoul(argv[i + 1], nullptr, 0);
        else if (o == "--count")
            count = atoi(argv[i + 1]);
        else if (o == "--hold-ms")
            holdMs = atoi(argv[i + 1]);
        else if (o == "--shm")
            shmName = argv[i + 1];
        else if (o == "--seed")
            seed = (unsigned)strtoul(argv[i + 1], nullptr, 0);
        else if (o == "--label")
            label = argv[i + 1];
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy || !win) {
        fprintf(stderr, "probe: no display or no --window\n");
        return 1;
    }
    int ev, er, maj, min;
    if (!XTestQueryExtension(dpy, &ev, &er, &maj, &min) || !XShmQueryExtension(dpy)) {
        fprintf(stderr, "probe: the X server lacks XTEST or MIT-SHM\n");
        return 1;
    }
    Region region;
    if (shmName && !regionOpen(&region, shmName))
        return 1;

    int top = 0, bottom = 0;
    if (!findLine(dpy, win, &top, &bottom)) {
        fprintf(stderr, "probe: no typed letter showed in window 0x%lx\n", win);
        return 1;
    }
    int x, y, w, h;
    windowRect(dpy, win, &x, &y, &w, &h);
    top = std::max(y, top - 2);
    bottom = std::min(y + h - 1, bottom + 2);
    Grab band;
    if (!grabOpen(&band, dpy, x, top, w, bottom - top + 1))
        return 1;
    fprintf(stderr, "probe: %s: the letters show in rows %d to %d of the screen\n", label.c_str(), top, bottom);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(120, 370);
    std::vector<uint8_t> before(grabBytes(band));
    int typed = 0, lost = 0;
    for (int k = 0; k < count; k++) {
        sleepMs(phase(rng));
        focus(dpy, win);
        grab(&band);
        memcpy(before.data(), band.img->data, before.size());
        KeySym ks = XK_a + (KeySym)(rng() % 26);
        KeyCode kc = XKeysymToKeycode(dpy, ks);
        uint64_t frames0 = region.frames(), client0 = region.client();
        double t0 = nowMs();
        sendKey(dpy, kc, true);
        if (holdMs == 0)
            sendKey(dpy, kc, false);
        XFlush(dpy);
        bool released = holdMs == 0, shown = false;
        double commit = -1, show = -1, photon = -1, end = t0 + 2000;
        uint64_t committed = 0;
        while (nowMs() < end) {
            double t = nowMs();
            if (!released && t - t0 >= holdMs) {
                sendKey(dpy, kc, false);
                XFlush(dpy);
                released = true;
            }
            if (region.base) {
                uint64_t f = region.frames();
                if (commit < 0 && f != frames0) {
                    commit = t - t0;
                    committed = f;
                }
                if (commit >= 0 && show < 0 && region.client() == committed && committed != client0)
                    show = t - t0;
            }
            grab(&band);
            if (memcmp(before.data(), band.img->data, before.size()) != 0) {
                photon = nowMs() - t0;
                shown = true;
                break;
            }
        }
        if (!released) {
            double left = holdMs - (nowMs() - t0);
            sleepMs(left);
            sendKey(dpy, kc, false);
            XFlush(dpy);
        }
        if (!shown) {
            lost++;
            continue;
        }
        // The viewer may write its "shown" just after the picture reached the screen: the region
        // is watched a little longer for the stages that the loop did not see.
        for (double stop = nowMs() + 150; region.base && show < 0 && nowMs() < stop;) {
            double t = nowMs();
            uint64_t f = region.frames();
            if (commit < 0 && f != frames0) {
                commit = t - t0;
                committed = f;
            }
            if (commit >= 0 && region.client() == committed && committed != client0)
                show = t - t0;
        }
        typed++;
        printf("SAMPLE %s %.3f %.3f %.3f\n", label.c_str(), photon, commit, show);
        fflush(stdout);
    }
    // Takes the letters back so that the next run types on the same line.
    sleepMs(200);
    for (int k = 0; k < typed; k++) {
        tap(dpy, XK_BackSpace);
        sleepMs(25);
    }
    sleepMs(300);
    if (lost)
        fprintf(stderr, "probe: %s: %d of %d keys showed nothing within 2 s\n", label.c_str(), lost, count);
    grabClose(&band);
    XCloseDisplay(dpy);
    return 0;
}

int cmdCount(int argc, char** argv)
{
    Window win = 0;
    double seconds = 5;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--window")
            win = (Window)strtoul(argv[i + 1], nullptr, 0);
        else if (o == "--seconds")
            seconds = atof(argv[i + 1]);
    }
    Display* dpy = XOpenDisplay(nullptr);
    int x, y, w, h;
    if (!dpy || !win || !XShmQueryExtension(dpy) || !windowRect(dpy, win, &x, &y, &w, &h)) {
        fprintf(stderr, "probe: no display, window or MIT-SHM\n");
        return 1;
    }
    // A band across the middle of the window: a scrolling console changes it at every update.
    int rows = std::min(h, 48);
    Grab band;
    if (!grabOpen(&band, dpy, x, y + (h - rows) / 2, w, rows))
        return 1;
    std::vector<uint8_t> last(grabBytes(band));
    grab(&band);
    memcpy(last.data(), band.img->data, last.size());
    long changes = 0;
    double t0 = nowMs(), end = t0 + seconds * 1000;
    while (nowMs() < end) {
        sleepMs(0.5);
        grab(&band);
        if (memcmp(last.data(), band.img->data, last.size()) != 0) {
            memcpy(last.data(), band.img->data, last.size());
            changes++;
        }
    }
    printf("UPDATES %.2f\n", changes * 1000.0 / (nowMs() - t0));
    grabClose(&band);
    XCloseDisplay(dpy);
    return 0;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    double pos = q * (double)(v.size() - 1);
    size_t i = (size_t)pos;
    double f = pos - (double)i;
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

int cmdReport(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::string label = argv[2];
    std::vector<double> photon, commit, shown, pixels;
    for (int i = 3; i < argc; i++) {
        std::ifstream in(argv[i]);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string tag, l;
            double p, c, sh;
            if (!(s >> tag >> l >> p >> c >> sh) || tag != "SAMPLE" || l != label)
                continue;
            photon.push_back(p);
            if (c >= 0 && sh >= c) {
                commit.push_back(c);
                shown.push_back(sh - c);
                pixels.push_back(p - sh);
            }
        }
    }
    printf("STAT %s %zu %.3f %.3f %.3f %.3f %.3f %zu\n", label.c_str(), photon.size(), quantile(photon, 0.5),
           quantile(photon, 0.9), quantile(commit, 0.5), quantile(shown, 0.5), quantile(pixels, 0.5),
           commit.size());
    return photon.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "keys")
        return cmdKeys(argc, argv);
    if (cmd == "count")
        return cmdCount(argc, argv);
    if (cmd == "report")
        return cmdReport(argc, argv);
    fprintf(stderr,
            "usage: %s keys --window ID [--count N] [--hold-ms H] [--shm NAME] [--seed S] [--label L]\n"
            "       %s count --window ID --seconds S\n"
            "       %s report LABEL FILE...\n",
            argv[0], argv[0], argv[0]);
    return 2;
}
