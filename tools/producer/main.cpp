// plorat-producer: writes test frames into a shared region, as a guest's producer would, so that the
// viewer can be tried and checked without a guest.
#include "cli.h"
#include "producer.h"

#include "diag.h"
#include "version.h"
#include "frame.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>

enum Pattern { PATTERN_BARS, PATTERN_GRADIENT, PATTERN_MOVING, PATTERN_IMAGE };

struct Options {
    const char* shm;
    uint32_t frameType;
    bool rle;
    uint32_t width, height;
    bool sizeGiven;
    uint32_t stride;  // 0: the width
    Pattern pattern;
    bool patternGiven;
    const char* image;
    uint64_t frames;  // 0: forever
    double fps;
    bool fpsGiven;
    bool paced;
    uint32_t timeoutMs;
    bool timeoutGiven;
    uint64_t start;
};

static void usage(FILE* to, const char* prog)
{
    fprintf(to,
            "usage: %s [options]\n"
            "Writes test frames into the shared frame region that the viewer shows.\n"
            "\n"
            "  --shm NAME          shared-memory object, without '/' (default $PLORAT_SHM, else "
            "\"ivshmem\")\n"
            "  --type T            argb, rgb, yuv420p, argb10 or xor (default argb)\n"
            "  --rle               black-run encoding; ARGB, RGB and XOR data is encoded, YUV420P\n"
            "                      and ARGB10 frames are marked encoded and stored plain, as the\n"
            "                      viewer reads them\n"
            "  --size WxH          picture size (default 640x480; an image's own size)\n"
            "  --stride S          pixels from row to row, ARGB10 only (others: the width)\n"
            "  --pattern P         bars, gradient, moving or image (default moving)\n"
            "  --image FILE.ppm    a binary PPM (P6, maxval 255) for --pattern image\n"
            "  --frames N          frames to write, 0 = until stopped (default 0)\n"
            "  --fps R             free-running at R frames a second (default 30)\n"
            "  --paced             wait for the viewer to show each frame before the next\n"
            "  --timeout-ms T      with --paced: go on after T ms without an answer (default 1000)\n"
            "  --start C           counter of the first frame (default 1)\n"
            "  --version           print the version and exit\n"
            "  --help              this text\n"
            "\n"
            "XOR frames are deltas: the frame with counter 1 carries the whole picture, every other\n"
            "frame the change from the one before; pace them so that the viewer sees every one.\n"
            "When the viewer last showed the first counter (a run before ended there), a lead-in\n"
            "frame with the counter before it goes first, so that the first frame counts as new.\n"
            "SIGINT or SIGTERM ends the program after the frame in hand.\n",
            prog);
}

static bool parseSize(const char* s, uint32_t* w, uint32_t* h)
{
    const char* x = strchr(s, 'x');
    if (!x)
        return false;
    char first[16];
    size_t n = (size_t)(x - s);
    if (n == 0 || n >= sizeof first)
        return false;
    memcpy(first, s, n);
    first[n] = 0;
    return parseU32(first, 0, UINT32_MAX, w) && parseU32(x + 1, 0, UINT32_MAX, h) && *w > 0 && *h > 0;
}

static const char* const typeNames[FRAME_TYPE_MAX] = {
    nullptr, "argb", "rgb", "yuv420p", "argb10", "xor",
};
static const char* const patternNames[] = {"bars", "gradient", "moving", "image"};

// The option steps below report as the parse itself, whose lines they are.
static const char* const kParse = "parseOptions";

enum OptionId { O_SHM = 256, O_TYPE, O_RLE, O_SIZE, O_STRIDE, O_PATTERN, O_IMAGE, O_FRAMES, O_FPS,
                O_PACED, O_TIMEOUT, O_START, O_VERSION, O_HELP };

static const struct option longOpts[] = {
    {"shm", required_argument, nullptr, O_SHM},
    {"type", required_argument, nullptr, O_TYPE},
    {"rle", no_argument, nullptr, O_RLE},
    {"size", required_argument, nullptr, O_SIZE},
    {"stride", required_argument, nullptr, O_STRIDE},
    {"pattern", required_argument, nullptr, O_PATTERN},
    {"image", required_argument, nullptr, O_IMAGE},
    {"frames", required_argument, nullptr, O_FRAMES},
    {"fps", required_argument, nullptr, O_FPS},
    {"paced", no_argument, nullptr, O_PACED},
    {"timeout-ms", required_argument, nullptr, O_TIMEOUT},
    {"start", required_argument, nullptr, O_START},
    {"version", no_argument, nullptr, O_VERSION},
    {"help", no_argument, nullptr, O_HELP},
    {nullptr, 0, nullptr, 0},
};

// The defaults: the region from $PLORAT_SHM, moving ARGB bars at 640x480, 30 frames a second.
static void defaultOptions(Options* o)
{
    const char* env = getenv("PLORAT_SHM");
    *o = Options{};
    o->shm = env && *env ? env : PLORAT_DEFAULT_SHM;
    o->frameType = FRAME_TYPE_ARGB;
    o->width = 640;
    o->height = 480;
    o->pattern = PATTERN_MOVING;
    o->fps = 30;
    o->timeoutMs = 1000;
    o->start = 1;
}

// The frame type named `name`, 0 when there is none.
static uint32_t typeByName(const char* name)
{
    uint32_t t = 0;
    for (uint32_t i = 1; i < FRAME_TYPE_MAX; i++)
        if (strcmp(name, typeNames[i]) == 0)
            t = i;
    return t;
}

// The pattern named `name`, -1 when there is none.
static int patternByName(const char* name)
{
    int found = -1;
    for (int i = 0; i < 4; i++)
        if (strcmp(name, patternNames[i]) == 0)
            found = i;
    return found;
}

// A rate above 0 and at most 10000.
static bool parseFps(const char* s, double* out)
{
    char* end = nullptr;
    errno = 0;
    double r = strtod(s, &end);
    if (errno || end == s || *end || !(r > 0) || r > 10000)
        return false;
    *out = r;
    return true;
}

// Takes one option (O_SHM to O_START) with its value `arg` into `o`; false, with its line, when the
// value is bad.
static bool takeValue(int id, const char* arg, Options* o)
{
    switch (id) {
    case O_SHM:
        o->shm = arg;
        return true;
    case O_TYPE: {
        uint32_t t = typeByName(arg);
        if (!t) {
            DIAG_AS(kParse, 'E', "unknown --type \"%s\" (argb, rgb, yuv420p, argb10 or xor)", arg);
            return false;
        }
        o->frameType = t;
        return true;
    }
    case O_RLE:
        o->rle = true;
        return true;
    case O_SIZE:
        if (!parseSize(arg, &o->width, &o->height)) {
            DIAG_AS(kParse, 'E', "bad --size \"%s\" (WxH, both at least 1)", arg);
            return false;
        }
        o->sizeGiven = true;
        return true;
    case O_STRIDE:
        if (!parseU32(arg, 0, UINT32_MAX, &o->stride) || o->stride == 0) {
            DIAG_AS(kParse, 'E', "bad --stride \"%s\" (a number of pixels, at least 1)", arg);
            return false;
        }
        return true;
    case O_PATTERN: {
        int p = patternByName(arg);
        if (p < 0) {
            DIAG_AS(kParse, 'E', "unknown --pattern \"%s\" (bars, gradient, moving or image)", arg);
            return false;
        }
        o->pattern = (Pattern)p;
        o->patternGiven = true;
        return true;
    }
    case O_IMAGE:
        o->image = arg;
        return true;
    case O_FRAMES:
        if (!parseU64(arg, &o->frames)) {
            DIAG_AS(kParse, 'E', "bad --frames \"%s\" (a count, 0 = until stopped)", arg);
            return false;
        }
        return true;
    case O_FPS:
        if (!parseFps(arg, &o->fps)) {
            DIAG_AS(kParse, 'E', "bad --fps \"%s\" (above 0, at most 10000)", arg);
            return false;
        }
        o->fpsGiven = true;
        return true;
    case O_PACED:
        o->paced = true;
        return true;
    case O_TIMEOUT:
        if (!parseU32(arg, 0, UINT32_MAX, &o->timeoutMs)) {
            DIAG_AS(kParse, 'E', "bad --timeout-ms \"%s\" (milliseconds)", arg);
            return false;
        }
        o->timeoutGiven = true;
        return true;
    case O_START:
        if (!parseU64(arg, &o->start)) {
            DIAG_AS(kParse, 'E', "bad --start \"%s\" (a counter)", arg);
            return false;
        }
        return true;
    default:
        return false;
    }
}

// The options that go together or exclude each other, once all are read; an image alone brings
// its pattern.
static bool checkCombination(Options* o)
{
    if (o->image && !o->patternGiven)
        o->pattern = PATTERN_IMAGE;
    if (o->pattern == PATTERN_IMAGE && !o->image) {
        DIAG_AS(kParse, 'E', "--pattern image needs --image FILE.ppm");
        return false;
    }
    if (o->image && o->pattern != PATTERN_IMAGE) {
        DIAG_AS(kParse, 'E', "--image goes with --pattern image, not %s", patternNames[o->pattern]);
        return false;
    }
    if (o->paced && o->fpsGiven) {
        DIAG_AS(kParse, 'E', "--paced and --fps exclude each other");
        return false;
    }
    if (o->timeoutGiven && !o->paced) {
        DIAG_AS(kParse, 'E', "--timeout-ms goes with --paced");
        return false;
    }
    return true;
}

// Reads the command line into `o`; one diagnostic line for each bad value.
static ParseResult parseOptions(int argc, char** argv, Options* o)
{
    defaultOptions(o);
    opterr = 0;  // reported below, as a diagnostic line
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":", longOpts, nullptr)) != -1) {
        switch (c) {
        case O_VERSION:
            return PARSE_VERSION;
        case O_HELP:
            return PARSE_HELP;
        case ':':
            DIAG('E', "option %s needs a value", argv[optind - 1]);
            return PARSE_USAGE;
        default:
            if (c < O_SHM || c > O_START) {
                DIAG('E', "unknown option %s", argv[optind - 1]);
                return PARSE_USAGE;
            }
            if (!takeValue(c, optarg, o))
                return PARSE_USAGE;
        }
    }
    if (optind < argc) {
        DIAG('E', "unexpected argument \"%s\"", argv[optind]);
        return PARSE_USAGE;
    }
    return checkCombination(o) ? PARSE_OK : PARSE_USAGE;
}

// The frame's size and stride are checked once the picture's size is known (an image brings its own).
static bool checkFormat(const Options& o, uint32_t width, uint32_t height, uint32_t* stride)
{
    *stride = o.stride ? o.stride : width;
    if (o.frameType != FRAME_TYPE_ARGB10 && *stride != width) {
        DIAG('E', "--stride %u: only argb10 frames may have a stride other than the width %u",
             *stride, width);
        return false;
    }
    if (*stride < width) {
        DIAG('E', "--stride %u is below the width %u", *stride, width);
        return false;
    }
    PLORATHeader h{};
    h.frameType = o.frameType;
    h.width = width;
    h.height = height;
    h.stride = *stride;
    uint64_t n = frameBytesRead(h);
    if (n > PLORAT_DATA_MAX) {
        DIAG('E', "frames of type %s at %ux%u stride %u need %llu bytes; the region holds %zu",
             typeNames[o.frameType], width, height, *stride, (unsigned long long)n, PLORAT_DATA_MAX);
        return false;
    }
    return true;
}

static double nowSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Sleeps until `deadline` (monotonic seconds); a signal cuts the sleep short.
static void sleepUntil(double deadline)
{
    struct timespec ts;
    ts.tv_sec = (time_t)deadline;
    ts.tv_nsec = (long)((deadline - (double)ts.tv_sec) * 1e9);
    if (ts.tv_nsec >= 1000000000L)
        ts.tv_nsec = 999999999L;
    toolSleepUntil(ts);
}

struct Counts {
    uint64_t written, acknowledged, timedOut;
};

static void printStatus(const ProducerRegion& r, const Counts& n)
{
    DIAG('I', "frames written %llu, acknowledged %llu, timed out %llu; viewer shows counter %llu",
         (unsigned long long)n.written, (unsigned long long)n.acknowledged,
         (unsigned long long)n.timedOut, (unsigned long long)producerClientFrame(&r));
}

// What a run carries from frame to frame.
struct Run {
    const Options* o;
    ProducerRegion* r;
    ProducerPicture* pic;        // the picture of the frame in hand
    ProducerPicture prev;        // XOR: the picture of the frame before
    bool havePrev;
    const ProducerPicture* image;
    ProducerFormat f;
    uint8_t* scratch;            // unencoded data of an encoded frame
    bool warnedPlain;
    double next;                 // free-running: when the next frame is due
    Counts n;
};

static void drawFrame(Run* run, uint64_t i)
{
    ProducerPicture* pic = run->pic;
    switch (run->o->pattern) {
    case PATTERN_BARS: producerDrawBars(pic); break;
    case PATTERN_GRADIENT: producerDrawGradient(pic); break;
    case PATTERN_MOVING: producerDrawMoving(pic, i); break;
    case PATTERN_IMAGE:
        if (run->image->width == pic->width && run->image->height == pic->height)
            memcpy(pic->rgb, run->image->rgb, (size_t)pic->width * pic->height * 3);
        else
            producerScalePicture(run->image, pic);
        break;
    }
}

// Converts the picture in hand (for XOR: its change from `against`, or all of it when that is
// nullptr), encodes it when asked and writes it with `counter`.
static bool writeFrame(Run* run, const ProducerPicture* against, uint64_t counter)
{
    const Options& o = *run->o;
    ProducerRegion* r = run->r;
    size_t plain = 0, len = 0;
    run->f.compType = o.rle ? FRAME_COMP_BLACK_RLE : FRAME_COMP_NONE;
    if (o.rle && producerTypeEncoded(o.frameType)) {
        if (!producerConvert(o.frameType, run->pic, against, run->f.stride, run->scratch,
                             PLORAT_DATA_MAX, &plain))
            return false;
        if (!producerEncodeRuns(run->scratch, plain, r->data, PLORAT_DATA_MAX, &len)) {
            if (!run->warnedPlain)
                DIAG('W', "encoded frame does not fit the region; such frames go plain");
            run->warnedPlain = true;
            run->f.compType = FRAME_COMP_NONE;
            memcpy(r->data, run->scratch, plain);
            len = plain;
        }
    } else if (!producerConvert(o.frameType, run->pic, against, run->f.stride, r->data,
                                PLORAT_DATA_MAX, &len)) {
        return false;
    }
    return producerWriteFrame(r, &run->f, r->data, len, counter);
}

// Paced: waits for the viewer to show the frame. Free-running: waits for the frame's turn.
static bool waitAfter(Run* run, uint64_t counter)
{
    const Options& o = *run->o;
    if (o.paced)
        return producerWaitClient(run->r, counter, o.timeoutMs, &toolStopRequested);
    run->next += 1.0 / o.fps;
    double now = nowSeconds();
    if (run->next < now)
        run->next = now;  // behind: go on at the rate from here rather than in a burst
    sleepUntil(run->next);
    return producerClientFrame(run->r) == counter;
}

// Writes frames until the count is reached or a signal asks to stop.
static bool runFrames(Run* run)
{
    const Options& o = *run->o;
    ProducerRegion* r = run->r;
    ProducerPicture* pic = run->pic;
    double lastStatus = nowSeconds();
    run->next = lastStatus;

    // The viewer takes a frame for new only when its counter differs from the one it showed last.
    // When that is the first counter (a run before this one ended there), a lead-in frame with the
    // counter before it goes first, with the first picture; for XOR an all-zero change, which
    // leaves the picture on screen as it is.
    if (producerClientFrame(r) == o.start) {
        uint64_t lead = o.start - 1;
        DIAG('I', "the viewer last showed counter %llu: a lead-in frame %llu goes first",
             (unsigned long long)o.start, (unsigned long long)lead);
        drawFrame(run, 0);
        if (!writeFrame(run, o.frameType == FRAME_TYPE_XOR ? pic : nullptr, lead))
            return false;
        waitAfter(run, lead);
    }

    uint64_t counter = o.start;
    for (uint64_t i = 0; (o.frames == 0 || i < o.frames) && !toolStopRequested; i++, counter++) {
        drawFrame(run, i);
        // The viewer combines the frame with counter 1 with a cleared picture, so the change
        // starts again from black there.
        const ProducerPicture* against = run->havePrev && counter != 1 ? &run->prev : nullptr;
        if (!writeFrame(run, against, counter))
            return false;
        run->n.written++;
        if (run->prev.rgb) {
            memcpy(run->prev.rgb, pic->rgb, (size_t)pic->width * pic->height * 3);
            run->havePrev = true;
        }

        if (waitAfter(run, counter))
            run->n.acknowledged++;
        else if (o.paced && !toolStopRequested)
            run->n.timedOut++;
        double now = nowSeconds();
        if (now - lastStatus >= 3.0) {
            printStatus(*r, run->n);
            lastStatus = now;
        }
    }
    return true;
}

static bool produce(const Options& o, ProducerRegion* r, ProducerPicture* pic, uint32_t stride,
                    const ProducerPicture* image)
{
    Run run = {};
    run.o = &o;
    run.r = r;
    run.pic = pic;
    run.image = image;
    run.f = {o.frameType, FRAME_COMP_NONE, pic->width, pic->height, stride};
    if (o.frameType == FRAME_TYPE_XOR && !producerPictureAlloc(&run.prev, pic->width, pic->height))
        return false;
    run.scratch = (uint8_t*)malloc(PLORAT_DATA_MAX);
    bool ok = run.scratch != nullptr;
    if (!ok)
        DIAG('E', "out of memory for %zu bytes", PLORAT_DATA_MAX);
    else
        ok = runFrames(&run);
    printStatus(*r, run.n);
    free(run.scratch);
    producerPictureFree(&run.prev);
    return ok;
}

int main(int argc, char** argv)
{
    Options o;
    if (int status = toolParseExit(parseOptions(argc, argv, &o), argv[0], "plorat-producer", PLORAT_VERSION, usage); status >= 0)
        return status;

    ProducerPicture image = {0, 0, nullptr}, pic = {0, 0, nullptr};
    if (o.pattern == PATTERN_IMAGE) {
        if (!producerLoadPPM(o.image, &image))
            return 1;
        if (!o.sizeGiven) {
            o.width = image.width;
            o.height = image.height;
        }
    }
    uint32_t stride = 0;
    if (!checkFormat(o, o.width, o.height, &stride)) {
        producerPictureFree(&image);
        return 2;
    }
    if (!producerPictureAlloc(&pic, o.width, o.height)) {
        producerPictureFree(&image);
        return 1;
    }
    if (o.frameType == FRAME_TYPE_XOR && o.start != 1)
        DIAG('W', "XOR stream begins at counter %llu, not 1: the viewer combines its first frame "
                  "with the picture it holds", (unsigned long long)o.start);

    ProducerRegion r;
    if (!producerOpen(&r, o.shm)) {
        producerPictureFree(&pic);
        producerPictureFree(&image);
        return 1;
    }

    toolCatchStopSignals();

    char pace[64];
    if (o.paced)
        snprintf(pace, sizeof pace, "paced, time-out %u ms", o.timeoutMs);
    else
        snprintf(pace, sizeof pace, "%.3g frames a second", o.fps);
    DIAG('I', "writing %s%s %ux%u stride %u, pattern %s, to /%s from counter %llu, %s%s",
         typeNames[o.frameType], o.rle ? " black-run" : "", o.width, o.height, stride,
         patternNames[o.pattern], o.shm, (unsigned long long)o.start, pace,
         o.frames ? "" : ", until stopped");

    bool ok = produce(o, &r, &pic, stride, &image);
    producerClose(&r);
    producerPictureFree(&pic);
    producerPictureFree(&image);
    return ok ? 0 : 1;
}
