// plorat-guest-kmsdemo: a KMS client for tests and demos inside the guest. Takes the DRM device's
// first connected output, makes two dumb buffers and shows numbered frames (kmsdemo.h) by page
// flips, one every --hold-ms, then keeps the last one on the screen until it is ended.
#include "kmsdemo.h"

#include "cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The open DRM device, shared by the helpers below: main opens it before any of them runs and
// leaves it open, because its closing would take the picture off the screen. It stays -1 until
// then.
int card = -1;

// Runs one ioctl on the card and repeats it while a signal or a busy device interrupts it. Any
// other error is printed with `what` as its name, so callers just return or go on to the next
// candidate.
bool call(unsigned long req, void* arg, const char* what)
{
    int rc;
    do
        rc = ioctl(card, req, arg);
    while (rc != 0 && (errno == EINTR || errno == EAGAIN));
    if (rc != 0)
        fprintf(stderr, "kmsdemo: %s failed: %d %s\n", what, errno, strerror(errno));
    return rc == 0;
}

// One dumb buffer under its two kernel names: `handle` is the memory object, used for mapping, and
// `fb` the framebuffer object made from it, which SETCRTC and PAGE_FLIP take. `pitch` is in bytes,
// `px` is the writable mapping.
struct Buffer {
    uint32_t handle, pitch, fb;
    uint64_t size;
    uint32_t* px;
};

bool makeBuffer(Buffer* b, uint32_t w, uint32_t h)
{
    drm_mode_create_dumb cd = {};
    cd.width = w;
    cd.height = h;
    cd.bpp = 32;
    if (!call(DRM_IOCTL_MODE_CREATE_DUMB, &cd, "CREATE_DUMB"))
        return false;
    b->handle = cd.handle;
    // The driver chooses the pitch and may pad rows, so it is taken from the reply and never
    // computed from the width.
    b->pitch = cd.pitch;
    b->size = cd.size;
    drm_mode_fb_cmd2 fb = {};
    fb.width = w;
    fb.height = h;
    fb.pixel_format = DRM_FORMAT_XRGB8888;
    fb.handles[0] = cd.handle;
    fb.pitches[0] = cd.pitch;
    if (!call(DRM_IOCTL_MODE_ADDFB2, &fb, "ADDFB2"))
        return false;
    b->fb = fb.fb_id;
    drm_mode_map_dumb md = {};
    md.handle = cd.handle;
    if (!call(DRM_IOCTL_MODE_MAP_DUMB, &md, "MAP_DUMB"))
        return false;
    // The offset from MAP_DUMB is only a token for mmap on this same descriptor, not a position in
    // a file.
    void* p = mmap(nullptr, cd.size, PROT_READ | PROT_WRITE, MAP_SHARED, card, (off_t)md.offset);
    if (p == MAP_FAILED) {
        fprintf(stderr, "kmsdemo: mmap failed: %s\n", strerror(errno));
        return false;
    }
    b->px = (uint32_t*)p;
    return true;
}

void draw(const Buffer& b, uint32_t n, uint32_t w, uint32_t h)
{
    for (uint32_t y = 0; y < h; y++) {
        // The pitch is divided by 4 to step in pixels: with 1000 pixels a row and a pitch of 4096
        // bytes, rows start 1024 pixels apart.
        uint32_t* row = b.px + (size_t)y * (b.pitch / 4);
        for (uint32_t x = 0; x < w; x++)
            row[x] = kmsDemoPixel(n, x, y, w, h);
    }
}

void sleepMs(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left back into ts, so the next turn sleeps only the
    // remainder. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

// The first connected connector, the CRTC its encoder drives, and the mode to show: the CRTC's
// current one (the console's) when it has one, else the connector's preferred (first) mode.
bool findOutput(uint32_t* connector, uint32_t* crtc, drm_mode_modeinfo* mode)
{
    uint32_t conns[16];
    drm_mode_card_res res = {};
    if (!call(DRM_IOCTL_MODE_GETRESOURCES, &res, "GETRESOURCES"))
        return false;
    uint32_t nconn = res.count_connectors < 16 ? res.count_connectors : 16;
    // Cleared so that the counts of CRTCs, encoders and framebuffers from the first call are 0
    // again. Left set, they would ask the kernel to fill arrays whose pointers are null, and the
    // call would fail.
    res = drm_mode_card_res{};
    res.count_connectors = nconn;
    res.connector_id_ptr = (uint64_t)(uintptr_t)conns;
    if (!call(DRM_IOCTL_MODE_GETRESOURCES, &res, "GETRESOURCES"))
        return false;
    // The second reply may count fewer connectors than the first, and only that many ids were
    // filled in.
    for (uint32_t i = 0; i < nconn && i < res.count_connectors; i++) {
        drm_mode_modeinfo modes[64];
        drm_mode_get_connector c = {};
        c.connector_id = conns[i];
        if (!call(DRM_IOCTL_MODE_GETCONNECTOR, &c, "GETCONNECTOR"))
            continue;
        uint32_t nmodes = c.count_modes < 64 ? c.count_modes : 64;
        if (c.connection != 1 || nmodes == 0 || c.encoder_id == 0)
            continue;
        // Cleared for the same reason as the resources above: only the modes get an array, so the
        // property and encoder counts must be 0.
        c = drm_mode_get_connector{};
        c.connector_id = conns[i];
        c.count_modes = nmodes;
        c.modes_ptr = (uint64_t)(uintptr_t)modes;
        if (!call(DRM_IOCTL_MODE_GETCONNECTOR, &c, "GETCONNECTOR"))
            continue;
        drm_mode_get_encoder e = {};
        e.encoder_id = c.encoder_id;
        if (!call(DRM_IOCTL_MODE_GETENCODER, &e, "GETENCODER") || e.crtc_id == 0)
            continue;
        drm_mode_crtc cr = {};
        cr.crtc_id = e.crtc_id;
        if (!call(DRM_IOCTL_MODE_GETCRTC, &cr, "GETCRTC"))
            continue;
        *connector = conns[i];
        *crtc = e.crtc_id;
        *mode = cr.mode_valid ? cr.mode : modes[0];
        return true;
    }
    fprintf(stderr, "kmsdemo: no connected output with an encoder and a CRTC\n");
    return false;
}

bool setCrtc(uint32_t crtc, uint32_t connector, const drm_mode_modeinfo& mode, uint32_t fb)
{
    drm_mode_crtc c = {};
    c.crtc_id = crtc;
    c.fb_id = fb;
    c.set_connectors_ptr = (uint64_t)(uintptr_t)&connector;
    c.count_connectors = 1;
    c.mode = mode;
    c.mode_valid = 1;
    return call(DRM_IOCTL_MODE_SETCRTC, &c, "SETCRTC");
}

// Flips to `fb` and waits for the flip's completion event.
bool flip(uint32_t crtc, uint32_t fb)
{
    drm_mode_crtc_page_flip f = {};
    f.crtc_id = crtc;
    f.fb_id = fb;
    f.flags = DRM_MODE_PAGE_FLIP_EVENT;
    if (!call(DRM_IOCTL_MODE_PAGE_FLIP, &f, "PAGE_FLIP"))
        return false;
    // The card is opened in blocking mode, so read waits here until an event arrives. One flip is
    // outstanding at a time, so the first completion found belongs to it.
    for (;;) {
        alignas(8) char buf[1024];
        ssize_t got = read(card, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < (ssize_t)sizeof(drm_event)) {
            fprintf(stderr, "kmsdemo: no flip event: %s\n", got < 0 ? strerror(errno) : "short read");
            return false;
        }
        for (ssize_t at = 0; at + (ssize_t)sizeof(drm_event) <= got;) {
            const drm_event* ev = (const drm_event*)(buf + at);
            if (ev->type == DRM_EVENT_FLIP_COMPLETE)
                return true;
            // A length below the header's size could leave `at` where it is and loop forever; the
            // rest of this read is dropped instead.
            if (ev->length < sizeof(drm_event))
                break;
            at += ev->length;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t frames = 30, holdMs = 200;
    const char* path = "/dev/dri/card0";
    for (int i = 1; i < argc; i++) {
        // A missing or out-of-range value makes this condition false, and the argument falls
        // through to the usage text and exit code 2.
        if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc && parseU32(argv[i + 1], 1, 1u << 30, &frames))
            i++;
        else if (strcmp(argv[i], "--hold-ms") == 0 && i + 1 < argc && parseU32(argv[i + 1], 0, 60000, &holdMs))
            i++;
        else if (strcmp(argv[i], "--card") == 0 && i + 1 < argc)
            path = argv[++i];
        else {
            fprintf(stderr, "usage: %s [--frames N] [--hold-ms MS] [--card DEVICE]\n"
                    "Shows frames 1 to N (default 30), one every MS milliseconds (default 200), by page\n"
                    "flips between two dumb buffers, then keeps the last one until SIGTERM.\n", argv[0]);
            return 2;
        }
    }
    card = open(path, O_RDWR | O_CLOEXEC);
    if (card < 0) {
        fprintf(stderr, "kmsdemo: cannot open %s: %s\n", path, strerror(errno));
        return 1;
    }
    // Master for the mode setting; the first opener already is, a later one after a drop too.
    ioctl(card, DRM_IOCTL_SET_MASTER, nullptr);
    uint32_t connector, crtc;
    drm_mode_modeinfo mode;
    if (!findOutput(&connector, &crtc, &mode))
        return 1;
    const uint32_t w = mode.hdisplay, h = mode.vdisplay;
    if (w < KMSDEMO_MIN_WIDTH || h < KMSDEMO_MIN_HEIGHT) {
        fprintf(stderr, "kmsdemo: the mode %ux%u is too small\n", w, h);
        return 1;
    }
    Buffer buf[2];
    if (!makeBuffer(&buf[0], w, h) || !makeBuffer(&buf[1], w, h))
        return 1;
    // Drawn before the mode is set, so the first picture on the screen is already complete.
    draw(buf[0], 1, w, h);
    if (!setCrtc(crtc, connector, mode, buf[0].fb))
        return 1;
    printf("kmsdemo: %ux%u, frame 1 of %u\n", w, h, frames);
    fflush(stdout);
    // Even frames go to buf[1] and odd ones to buf[0]: frame 2 is drawn while buf[0] shows frame
    // 1. With --frames 1 the loop is skipped.
    for (uint32_t n = 2; n <= frames; n++) {
        sleepMs(holdMs);
        // The buffer not on the screen since the last flip completed.
        const Buffer& b = buf[(n - 1) % 2];
        draw(b, n, w, h);
        if (!flip(crtc, b.fb))
            return 1;
    }
    printf("kmsdemo: showed %u frames\n", frames);
    // Flushed because the program never returns from the loop below, and a piped stdout would
    // otherwise keep the line in its buffer.
    fflush(stdout);
    // The last frame stays until the program is ended; closing the device gives the console back.
    for (;;)
        pause();
}
