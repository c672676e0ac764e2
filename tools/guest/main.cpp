// plorat-guest-producer: runs inside the guest and writes what its screen shows (the KMS scanout, or
// the framebuffer console) into the ivshmem region, paced on the viewer's acknowledgement.
#include "guest.h"

#include "diag.h"
#include "version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

static volatile sig_atomic_t stopRequested = 0;

static void onSignal(int)
{
    stopRequested = 1;
}

// A key frame once the picture has been still this long after deltas, so that a viewer started in
// the middle of a stream is put right soon after; and at the latest this long after the last one
// while the picture keeps changing.
static constexpr uint32_t SETTLE_MS = 300;
static constexpr uint32_t REFRESH_MS = 5000;

struct Options {
    // Whole RGB frames by default: measured under plain emulation they cost the guest and the
    // viewer less CPU than XOR deltas at the same or a better frame rate; the bytes that deltas save
    // matter little in memory shared on one machine (README, guest/measure.sh).
    uint32_t frameType;
    uint32_t fps;        // passes a second at most
    uint32_t timeoutMs;  // how long to wait for the viewer to show a frame
    uint32_t statsSec;   // 0: no figures
    const char* device;  // the region's file; nullptr: the ivshmem device found in sysfs
    const char* fb;
    const char* card;    // nullptr: the framebuffer device only
    bool waitDevice;     // wait for the ivshmem device to appear instead of ending without it
};

static void usage(FILE* to, const char* prog)
{
    fprintf(to,
            "usage: %s [options]\n"
            "Inside the guest: writes the screen's picture into the ivshmem region that the viewer\n"
            "on the host shows: the KMS scanout when there is a DRM device, else the framebuffer.\n"
            "\n"
            "  --type T          rgb (the default) or argb: whole frames; or xor: only the changes,\n"
            "                    black-run encoded\n"
            "  --fps N           looks at the screen at most N times a second (default 30)\n"
            "  --timeout-ms T    goes on after T ms when the viewer does not show a frame\n"
            "                    (no viewer, or a stopped one; default 1000)\n"
            "  --stats S         prints frames a second, bytes a frame and CPU every S seconds\n"
            "  --device FILE     the region's memory (default: resource2 of the first PCI device\n"
            "                    1af4:1110 in /sys/bus/pci/devices)\n"
            "  --card DEVICE     the DRM device whose scanout is read (default /dev/dri/card0;\n"
            "                    \"none\": the framebuffer only); without it, the framebuffer\n"
            "  --fb DEVICE       the framebuffer (default /dev/fb0)\n"
            "  --wait-device     wait until the ivshmem device is there (looks once a second)\n"
            "                    instead of ending at once without it\n"
            "  --version         print the version and exit\n"
            "  --help            this text\n"
            "\n"
            "SIGINT or SIGTERM ends the program after the frame in hand.\n",
            prog);
}

static bool parseU32(const char* s, uint32_t min, uint32_t max, uint32_t* out)
{
    if (!s || *s < '0' || *s > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || *end || v < min || v > max)
        return false;
    *out = (uint32_t)v;
    return true;
}

enum ParseResult { PARSE_OK, PARSE_HELP, PARSE_VERSION, PARSE_USAGE };

static ParseResult parseOptions(int argc, char** argv, Options* o)
{
    *o = Options{FRAME_TYPE_RGB, 30, 1000, 0, nullptr, "/dev/fb0", "/dev/dri/card0", false};
    enum { O_TYPE = 256, O_FPS, O_TIMEOUT, O_STATS, O_DEVICE, O_FB, O_CARD, O_WAIT, O_VERSION, O_HELP };
    static const struct option longOpts[] = {
        {"type", required_argument, nullptr, O_TYPE},
        {"fps", required_argument, nullptr, O_FPS},
        {"timeout-ms", required_argument, nullptr, O_TIMEOUT},
        {"stats", required_argument, nullptr, O_STATS},
        {"device", required_argument, nullptr, O_DEVICE},
        {"fb", required_argument, nullptr, O_FB},
        {"card", required_argument, nullptr, O_CARD},
        {"wait-device", no_argument, nullptr, O_WAIT},
        {"version", no_argument, nullptr, O_VERSION},
        {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":", longOpts, nullptr)) != -1) {
        switch (c) {
        case O_TYPE:
            if (strcmp(optarg, "xor") == 0)
                o->frameType = FRAME_TYPE_XOR;
            else if (strcmp(optarg, "rgb") == 0)
                o->frameType = FRAME_TYPE_RGB;
            else if (strcmp(optarg, "argb") == 0)
                o->frameType = FRAME_TYPE_ARGB;
            else {
                DIAG('E', "unknown --type \"%s\" (xor, rgb or argb)", optarg);
                return PARSE_USAGE;
            }
            break;
        case O_FPS:
            if (!parseU32(optarg, 1, 1000, &o->fps)) {
                DIAG('E', "bad --fps \"%s\" (1 to 1000)", optarg);
                return PARSE_USAGE;
            }
            break;
        case O_TIMEOUT:
            if (!parseU32(optarg, 1, 600000, &o->timeoutMs)) {
                DIAG('E', "bad --timeout-ms \"%s\" (1 to 600000)", optarg);
                return PARSE_USAGE;
            }
            break;
        case O_STATS:
            if (!parseU32(optarg, 1, 3600, &o->statsSec)) {
                DIAG('E', "bad --stats \"%s\" (seconds, 1 to 3600)", optarg);
                return PARSE_USAGE;
            }
            break;
        case O_DEVICE:
            o->device = optarg;
            break;
        case O_FB:
            o->fb = optarg;
            break;
        case O_CARD:
            o->card = strcmp(optarg, "none") == 0 ? nullptr : optarg;
            break;
        case O_WAIT:
            o->waitDevice = true;
            break;
        case O_VERSION:
            return PARSE_VERSION;
        case O_HELP:
            return PARSE_HELP;
        case ':':
            DIAG('E', "option %s needs a value", argv[optind - 1]);
            return PARSE_USAGE;
        default:
            DIAG('E', "unknown option %s", argv[optind - 1]);
            return PARSE_USAGE;
        }
    }
    if (optind < argc) {
        DIAG('E', "unexpected argument \"%s\"", argv[optind]);
        return PARSE_USAGE;
    }
    return PARSE_OK;
}

static uint64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static uint64_t cpuMs()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ((uint64_t)ru.ru_utime.tv_sec + (uint64_t)ru.ru_stime.tv_sec) * 1000 +
           ((uint64_t)ru.ru_utime.tv_usec + (uint64_t)ru.ru_stime.tv_usec) / 1000;
}

// Sleeps until `deadline` on the monotonic clock in milliseconds; a signal cuts the sleep short.
static void sleepUntil(uint64_t deadline)
{
    struct timespec ts = {(time_t)(deadline / 1000), (long)(deadline % 1000) * 1000000L};
    while (!stopRequested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
        ;
}

static const char* typeName(uint32_t t)
{
    return t == FRAME_TYPE_XOR ? "xor" : t == FRAME_TYPE_RGB ? "rgb" : "argb";
}

// The figures since the last report: frames a second, data bytes a frame, CPU of this program.
struct Figures {
    uint64_t atMs, cpuMs;
    StreamStats stats;
};

static void report(const Stream& s, Figures* last, uint64_t now)
{
    uint64_t ms = now - last->atMs, cpu = cpuMs();
    if (ms == 0)
        return;
    uint64_t frames = s.stats.frames - last->stats.frames;
    uint64_t bytes = s.stats.bytes - last->stats.bytes;
    DIAG('I', "%s: %.1f frames/s, %llu bytes/frame, %llu key frames, %llu not shown in time, "
         "cpu %.0f%%", typeName(s.o.frameType), frames * 1000.0 / ms,
         (unsigned long long)(frames ? bytes / frames : 0),
         (unsigned long long)(s.stats.keys - last->stats.keys),
         (unsigned long long)(s.stats.unconfirmed - last->stats.unconfirmed),
         (cpu - last->cpuMs) * 100.0 / ms);
    *last = Figures{now, cpu, s.stats};
}

static bool run(const Options& o, ProducerRegion* r, Capture* fb)
{
    StreamOptions so = {o.frameType, SETTLE_MS, REFRESH_MS};
    Stream s;
    if (!streamStart(&s, so, r, fb->g))
        return false;
    DIAG('I', "screen %ux%u, %u bits a pixel; writing %s frames", fb->g.width, fb->g.height,
         fb->g.bytesPerPixel * 8, typeName(o.frameType));

    bool ok = true, first = true;
    Figures last = {nowMs(), cpuMs(), {}};
    const uint64_t interval = 1000 / o.fps;
    while (!stopRequested) {
        uint64_t start = nowMs();
        bool changed = false;
        if (!captureRefresh(fb, &changed)) {
            ok = false;
            break;
        }
        if (changed) {
            streamStop(&s);
            if (!streamStart(&s, so, r, fb->g)) {
                ok = false;
                break;
            }
            DIAG('I', "screen is now %ux%u, %u bits a pixel", fb->g.width, fb->g.height,
                 fb->g.bytesPerPixel * 8);
        }
        // A scanout that shows nothing readable for now: the viewer keeps the last picture.
        StreamFrame kind = fb->mem ? streamPass(&s, fb->mem, start) : STREAM_NOTHING;
        if (kind == STREAM_FAILED) {
            ok = false;
            break;
        }
        if (kind != STREAM_NOTHING) {
            if (first)
                DIAG('I', "first frame written");
            first = false;
            producerWaitClient(r, s.counter, o.timeoutMs, &stopRequested);
        }
        uint64_t now = nowMs();
        if (o.statsSec && now - last.atMs >= (uint64_t)o.statsSec * 1000)
            report(s, &last, now);
        sleepUntil(start + interval);
    }
    streamStop(&s);
    return ok;
}

int main(int argc, char** argv)
{
    Options o;
    switch (parseOptions(argc, argv, &o)) {
    case PARSE_HELP:
        usage(stdout, argv[0]);
        return 0;
    case PARSE_VERSION:
        printf("plorat-guest-producer %s\n", PLORAT_VERSION);
        return 0;
    case PARSE_USAGE:
        usage(stderr, argv[0]);
        return 2;
    case PARSE_OK:
        break;
    }

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::string resource = o.device ? o.device : "";
    if (!o.device && o.waitDevice) {
        bool told = false;
        while (!stopRequested && !guestDevicePresent("/sys/bus/pci/devices", &resource)) {
            if (!told)
                DIAG('I', "waiting for an ivshmem device (PCI 1af4:1110)");
            told = true;
            sleep(1);
        }
        if (stopRequested)
            return 0;
    }
    if (!o.device && !guestFindDevice("/sys/bus/pci/devices", &resource))
        return 1;
    ProducerRegion r;
    if (!guestMapRegion(resource.c_str(), &r))
        return 1;
    Capture fb;
    if (!captureOpen(&fb, o.card, o.fb)) {
        producerClose(&r);
        return 1;
    }
    bool ok = run(o, &r, &fb);
    captureClose(&fb);
    producerClose(&r);
    return ok ? 0 : 1;
}
