// plorat-guest-producer: runs inside the guest and writes what its screen shows (the KMS scanout, or
// the framebuffer console) into the ivshmem region, paced on the viewer's acknowledgement.
#include "cli.h"
#include "guest.h"

#include "diag.h"
#include "version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

// A key frame once the picture has been still this long after deltas, so that a viewer started in
// the middle of a stream is put right soon after; and at the latest this long after the last one
// while the picture keeps changing.
static constexpr uint32_t SETTLE_MS = 300;
static constexpr uint32_t REFRESH_MS = 5000;

// Where the console gives no change notices: between whole passes a probe of every 16th row every
// 10 ms, so that a typed character is seen within a few milliseconds. Under plain emulation each
// wake-up of the producer costs the guest about a third of a millisecond whatever it reads (a
// probe every 4 ms took 11 % of the vCPU, as many as 30 whole passes a second; every 10 ms, 6 %),
// so the probe is no faster. A whole pass at the latest every 250 ms finds what the probe's rows
// do not show, and what is drawn into the framebuffer without a notice.
static constexpr uint32_t DEFAULT_PROBE_MS = 10;
// At most a frame every 29 ms while the screen keeps changing: QEMU's own display refreshes every
// 30 ms, and a SPICE client shows as many updates a second as that.
static constexpr uint32_t DEFAULT_FPS = 34;
static constexpr uint32_t DEFAULT_PROBE_STEP = 16;
static constexpr uint32_t DEFAULT_FULL_MS = 250;

struct Options {
    // Whole RGB frames by default: measured under plain emulation they cost the guest and the
    // viewer less CPU than XOR deltas at the same or a better frame rate; the bytes that deltas save
    // matter little in memory shared on one machine (README, guest/measure.sh).
    uint32_t frameType;
    uint32_t fps;        // frames a second at most (passes a second when probing is off)
    uint32_t probeMs;    // a probe of a few rows this often between passes; 0: none
    bool probeGiven;     // --probe-ms was given
    uint32_t probeStep;  // the probe reads every probeStep'th row
    uint32_t fullMs;     // with probing: a whole pass at the latest this long after the last
    uint32_t timeoutMs;  // how long to wait for the viewer to show a frame
    uint32_t statsSec;   // 0: no figures
    const char* device;  // the region's file; nullptr: the ivshmem device found in sysfs
    const char* fb;
    const char* card;     // nullptr: the framebuffer device only
    const char* console;  // the console whose change notices start a pass; nullptr: none
    bool waitDevice;      // wait for the ivshmem device to appear instead of ending without it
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
            "  --fps N           writes at most N frames a second (default 34)\n"
            "  --probe-ms P      looks at a few rows of the screen every P ms and at the whole\n"
            "                    screen as soon as one of them changed (default 10); 0: looks at the\n"
            "                    whole screen N times a second instead\n"
            "  --probe-rows K    the rows looked at: every K'th (default 16)\n"
            "  --full-ms F       looks at the whole screen at least every F ms (default 250)\n"
            "  --timeout-ms T    goes on after T ms when the viewer does not show a frame\n"
            "                    (no viewer, or a stopped one; default 1000)\n"
            "  --stats S         prints frames a second, bytes a frame and CPU every S seconds\n"
            "  --device FILE     the region's memory (default: resource2 of the first PCI device\n"
            "                    1af4:1110 in /sys/bus/pci/devices)\n"
            "  --card DEVICE     the DRM device whose scanout is read (default /dev/dri/card0;\n"
            "                    \"none\": the framebuffer only); without it, the framebuffer\n"
            "  --fb DEVICE       the framebuffer (default /dev/fb0)\n"
            "  --console FILE    on the framebuffer, the console screen whose change notices start\n"
            "                    a look at the screen at once (default /dev/vcsa; \"none\": looks\n"
            "                    at a few rows every --probe-ms instead). On the KMS scanout the\n"
            "                    whole screen is looked at every frame interval unless --probe-ms\n"
            "                    is given\n"
            "  --wait-device     wait until the ivshmem device is there (looks once a second)\n"
            "                    instead of ending at once without it\n"
            "  --version         print the version and exit\n"
            "  --help            this text\n"
            "\n"
            "SIGINT or SIGTERM ends the program after the frame in hand.\n",
            prog);
}

static ParseResult parseOptions(int argc, char** argv, Options* o)
{
    *o = Options{FRAME_TYPE_RGB, DEFAULT_FPS, DEFAULT_PROBE_MS, false, DEFAULT_PROBE_STEP, DEFAULT_FULL_MS, 1000, 0,
                 nullptr, "/dev/fb0", "/dev/dri/card0", "/dev/vcsa", false};
    enum { O_TYPE = 256, O_FPS, O_PROBE, O_ROWS, O_FULL, O_TIMEOUT, O_STATS, O_DEVICE, O_FB, O_CARD, O_CONSOLE,
           O_WAIT, O_VERSION, O_HELP };
    static const struct option longOpts[] = {
        {"type", required_argument, nullptr, O_TYPE},
        {"fps", required_argument, nullptr, O_FPS},
        {"probe-ms", required_argument, nullptr, O_PROBE},
        {"probe-rows", required_argument, nullptr, O_ROWS},
        {"full-ms", required_argument, nullptr, O_FULL},
        {"timeout-ms", required_argument, nullptr, O_TIMEOUT},
        {"stats", required_argument, nullptr, O_STATS},
        {"device", required_argument, nullptr, O_DEVICE},
        {"fb", required_argument, nullptr, O_FB},
        {"card", required_argument, nullptr, O_CARD},
        {"console", required_argument, nullptr, O_CONSOLE},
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
        case O_PROBE:
            o->probeGiven = true;
            if (!parseU32(optarg, 0, 1000, &o->probeMs)) {
                DIAG('E', "bad --probe-ms \"%s\" (0 to 1000)", optarg);
                return PARSE_USAGE;
            }
            break;
        case O_ROWS:
            if (!parseU32(optarg, 1, 4096, &o->probeStep)) {
                DIAG('E', "bad --probe-rows \"%s\" (1 to 4096)", optarg);
                return PARSE_USAGE;
            }
            break;
        case O_FULL:
            if (!parseU32(optarg, 1, 60000, &o->fullMs)) {
                DIAG('E', "bad --full-ms \"%s\" (1 to 60000)", optarg);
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
        case O_CONSOLE:
            o->console = strcmp(optarg, "none") == 0 ? nullptr : optarg;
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
    toolSleepUntil(ts);
}

// The kernel's change notice for a console: its screen file (/dev/vcsa is the foreground console's)
// reports POLLPRI once the console was written to, until the file is read. A pass can then start
// the moment a typed character is echoed, and nothing runs while the console is still. Text drawn
// into the framebuffer by other programs gives no notice: the whole passes every --full-ms find it.
static int openNotice(const char* path)
{
    if (!path)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        DIAG('I', "no change notices from %s (%s): probing the screen instead", path, strerror(errno));
    return fd;
}

// Waits for the console's notice until `deadline`. True when it came, with the first bytes of the
// console's screen file in `head` (lines, columns, then the cursor's column and line); reading
// them clears the notice. Gives up the notices (closes *fd, -1) when the file reports an error, as
// it does for a console that went away.
static bool waitNotice(int* fd, uint64_t deadline, uint64_t now, uint8_t head[4])
{
    struct pollfd p = {*fd, POLLPRI, 0};
    int ms = deadline > now ? (int)(deadline - now) : 0;
    int n = poll(&p, 1, ms);
    if (n <= 0)
        return false;  // the deadline, or a signal
    if ((p.revents & POLLPRI) && pread(*fd, head, 4, 0) == 4)
        return true;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLPRI)) {
        DIAG('I', "the console's change notices ended: probing the screen instead");
        close(*fd);
        *fd = -1;
    }
    return false;
}

// The framebuffer rows of the cursor's line and the line above it (where the character just
// echoed is when the cursor wrapped), from the console's lines and cursor line. False when the
// console's size does not fit the picture.
static bool cursorRows(const uint8_t head[4], uint32_t height, uint32_t* first, uint32_t* last)
{
    uint32_t lines = head[0], y = head[3];
    if (lines == 0 || y >= lines || height / lines == 0)
        return false;
    uint32_t cell = height / lines;
    *first = (y ? y - 1 : 0) * cell;
    *last = (y + 1) * cell - 1;
    return true;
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
    uint64_t lastFull = 0;
    bool busy = true;  // the last pass wrote a frame: the next one follows after `interval`
    // The console's notices and the probe's rows fit the framebuffer console. The KMS scanout
    // shows what an X server or another client draws, anywhere and in any font, without notices:
    // it is looked at whole every frame interval unless --probe-ms asks for the probe.
    const bool console = !fb->kms;
    const uint32_t probeMs = console || o.probeGiven ? o.probeMs : 0;
    int notice = console ? openNotice(o.console) : -1;
    while (!toolStopRequested) {
        uint64_t start = nowMs();
        bool around = false;  // a pass over the cursor's lines first
        uint32_t from = 0, to = 0;
        if (!busy && notice >= 0 && start - lastFull < o.fullMs) {
            // Still: a pass once the console changes, or when the last whole pass is old.
            uint8_t head[4];
            around = waitNotice(&notice, lastFull + o.fullMs, start, head) &&
                     cursorRows(head, fb->g.height, &from, &to);
            if (toolStopRequested)
                break;
            start = nowMs();
        } else if (!busy && notice < 0 && probeMs && start - lastFull < o.fullMs &&
                   fb->mem && !streamProbe(&s, fb->mem, o.probeStep)) {
            // Without notices, a whole pass only when the probe saw a change or the last is old.
            sleepUntil(start + probeMs);
            continue;
        }
        lastFull = start;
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
        StreamFrame kind = !fb->mem ? STREAM_NOTHING
                           : around ? streamPassAround(&s, fb->mem, start, from, to, o.probeStep)
                                    : streamPass(&s, fb->mem, start);
        if (kind == STREAM_FAILED) {
            ok = false;
            break;
        }
        uint64_t next = notice >= 0 ? start : start + (probeMs ? probeMs : interval);
        busy = kind != STREAM_NOTHING || (notice < 0 && !probeMs);
        if (kind != STREAM_NOTHING) {
            if (first)
                DIAG('I', "first frame written");
            first = false;
            // Frames at most fps a second, each once the viewer showed the last (or gave up on it):
            // a viewer that keeps up has shown it by the time the next may go, so the producer
            // sleeps through the interval and looks at the acknowledgement once, instead of
            // waking every few hundred microseconds while the viewer works.
            sleepUntil(start + interval);
            uint64_t waited = nowMs() - start;
            if (waited < o.timeoutMs)
                producerWaitClient(r, s.counter, (uint32_t)(o.timeoutMs - waited), &toolStopRequested);
            next = 0;
        }
        uint64_t now = nowMs();
        if (o.statsSec && now - last.atMs >= (uint64_t)o.statsSec * 1000)
            report(s, &last, now);
        sleepUntil(next);
    }
    streamStop(&s);
    if (notice >= 0)
        close(notice);
    return ok;
}

int main(int argc, char** argv)
{
    Options o;
    if (int status = toolParseExit(parseOptions(argc, argv, &o), argv[0], "plorat-guest-producer", PLORAT_VERSION, usage); status >= 0)
        return status;

    toolCatchStopSignals();

    std::string resource = o.device ? o.device : "";
    if (!o.device && o.waitDevice) {
        bool told = false;
        while (!toolStopRequested && !guestDevicePresent("/sys/bus/pci/devices", &resource)) {
            if (!told)
                DIAG('I', "waiting for an ivshmem device (PCI 1af4:1110)");
            told = true;
            sleep(1);
        }
        if (toolStopRequested)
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
