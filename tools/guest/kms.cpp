// The KMS scanout: the framebuffer that a CRTC of the guest's DRM device shows, found with
// GETRESOURCES, GETCRTC and GETFB2 and mapped as a dumb buffer (MAP_DUMB). Plain ioctls on the
// kernel's own interface, so that the static program needs no library. Reading another client's
// framebuffer takes root (GETFB2 gives no handle otherwise).
#include "guest.h"

#include "diag.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The formats read: bytes a pixel and the byte of each 8-bit channel in a little-endian pixel.
struct KmsFormat {
    uint32_t fourcc;
    uint32_t bytesPerPixel, red, green, blue;
};

const KmsFormat kFormats[] = {
    {DRM_FORMAT_XRGB8888, 4, 2, 1, 0}, {DRM_FORMAT_ARGB8888, 4, 2, 1, 0},
    {DRM_FORMAT_XBGR8888, 4, 0, 1, 2}, {DRM_FORMAT_ABGR8888, 4, 0, 1, 2},
    {DRM_FORMAT_RGBX8888, 4, 3, 2, 1}, {DRM_FORMAT_RGBA8888, 4, 3, 2, 1},
    {DRM_FORMAT_BGRX8888, 4, 1, 2, 3}, {DRM_FORMAT_BGRA8888, 4, 1, 2, 3},
    {DRM_FORMAT_RGB888, 3, 2, 1, 0},   {DRM_FORMAT_BGR888, 3, 0, 1, 2},
};

// The fourcc as its four characters, for messages; unprintable bytes as '?'.
struct FourccName {
    char s[5];
};

FourccName fourccName(uint32_t f)
{
    FourccName n;
    for (int i = 0; i < 4; i++) {
        char c = (char)(f >> (8 * i) & 0x7F);
        n.s[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    n.s[4] = 0;
    return n;
}

int ioctlRetry(int fd, unsigned long req, void* arg)
{
    int rc;
    do
        rc = ioctl(fd, req, arg);
    while (rc != 0 && (errno == EINTR || errno == EAGAIN));
    return rc;
}

// The CRTC's framebuffer and mode. False (printing nothing) when the kernel refuses.
bool readCrtc(int fd, uint32_t crtcId, drm_mode_crtc* c)
{
    memset(c, 0, sizeof *c);
    c->crtc_id = crtcId;
    return ioctlRetry(fd, DRM_IOCTL_MODE_GETCRTC, c) == 0;
}

// The first CRTC with a framebuffer and a mode, in the device's order. 0 when there is none.
uint32_t findActiveCrtc(int fd)
{
    constexpr uint32_t MAX_CRTCS = 32;
    uint32_t ids[MAX_CRTCS];
    drm_mode_card_res res;
    memset(&res, 0, sizeof res);
    if (ioctlRetry(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        int err = errno;
        DIAG('E', "the DRM device gives no resources: %d %s", err, strerror(err));
        return 0;
    }
    uint32_t n = res.count_crtcs < MAX_CRTCS ? res.count_crtcs : MAX_CRTCS;
    memset(&res, 0, sizeof res);
    res.count_crtcs = n;
    res.crtc_id_ptr = (uint64_t)(uintptr_t)ids;
    if (n == 0 || ioctlRetry(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0)
        return 0;
    // The kernel fills at most the n asked for; it may report more that appeared meanwhile.
    n = res.count_crtcs < n ? res.count_crtcs : n;
    for (uint32_t i = 0; i < n; i++) {
        drm_mode_crtc c;
        if (readCrtc(fd, ids[i], &c) && c.fb_id && c.mode_valid)
            return ids[i];
    }
    return 0;
}

void unmapFb(KmsScanout* k)
{
    if (k->mem)
        munmap(k->mem, k->memLength);
    k->mem = nullptr;
    k->memLength = 0;
    k->fbId = 0;
}

// Maps framebuffer `fbId` shown by CRTC `c`. False when it cannot be read (reported).
bool mapFb(KmsScanout* k, const drm_mode_crtc& c)
{
    drm_mode_fb_cmd2 fb;
    memset(&fb, 0, sizeof fb);
    fb.fb_id = c.fb_id;
    if (ioctlRetry(k->fd, DRM_IOCTL_MODE_GETFB2, &fb) != 0) {
        int err = errno;
        DIAG('E', "framebuffer %u of CRTC %u cannot be read: GETFB2 %d %s", c.fb_id, c.crtc_id,
             err, strerror(err));
        return false;
    }
    // Every handle given is this file's own reference: closed again whatever happens next (the
    // mapping keeps the buffer).
    struct Handles {
        int fd;
        uint32_t h[4];
        ~Handles()
        {
            for (int i = 0; i < 4; i++) {
                bool seen = false;
                for (int j = 0; j < i; j++)
                    seen = seen || h[j] == h[i];
                if (h[i] && !seen) {
                    drm_gem_close gc = {h[i], 0};
                    ioctl(fd, DRM_IOCTL_GEM_CLOSE, &gc);
                }
            }
        }
    } handles = {k->fd, {fb.handles[0], fb.handles[1], fb.handles[2], fb.handles[3]}};
    if (fb.handles[0] == 0) {
        DIAG('E', "framebuffer %u of CRTC %u comes without a buffer handle (reading another "
             "client's framebuffer takes root)", c.fb_id, c.crtc_id);
        return false;
    }
    KmsFbInfo info;
    info.fbWidth = fb.width;
    info.fbHeight = fb.height;
    info.pixelFormat = fb.pixel_format;
    info.hasModifier = (fb.flags & DRM_MODE_FB_MODIFIERS) != 0;
    info.modifier = fb.modifier[0];
    info.pitch = fb.pitches[0];
    info.offset = fb.offsets[0];
    info.x = c.x;
    info.y = c.y;
    info.modeWidth = c.mode.hdisplay;
    info.modeHeight = c.mode.vdisplay;
    FbGeometry g;
    size_t length;
    if (!kmsGeometryFrom(info, &g, &length))
        return false;

    drm_mode_map_dumb md;
    memset(&md, 0, sizeof md);
    md.handle = fb.handles[0];
    if (ioctlRetry(k->fd, DRM_IOCTL_MODE_MAP_DUMB, &md) != 0) {
        int err = errno;
        DIAG('E', "framebuffer %u cannot be mapped (not a dumb buffer?): MAP_DUMB %d %s", c.fb_id,
             err, strerror(err));
        return false;
    }
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, k->fd, (off_t)md.offset);
    if (p == MAP_FAILED) {
        int err = errno;
        DIAG('E', "failed to map %zu bytes of framebuffer %u: %d %s", length, c.fb_id, err,
             strerror(err));
        return false;
    }
    k->mem = (uint8_t*)p;
    k->memLength = length;
    k->fbId = c.fb_id;
    k->crtcId = c.crtc_id;
    k->info = info;
    k->g = g;
    return true;
}

}  // namespace

bool kmsGeometryFrom(const KmsFbInfo& info, FbGeometry* g, size_t* mapLength)
{
    const KmsFormat* f = nullptr;
    for (const KmsFormat& k : kFormats)
        if (k.fourcc == info.pixelFormat)
            f = &k;
    if (!f) {
        DIAG('E', "the screen's framebuffer has format %s (0x%08x); this program reads XR24, AR24, "
             "XB24, AB24, RX24, RA24, BX24, BA24, RG24 and BG24", fourccName(info.pixelFormat).s,
             info.pixelFormat);
        return false;
    }
    if (info.hasModifier && info.modifier != DRM_FORMAT_MOD_LINEAR) {
        DIAG('E', "the screen's framebuffer has layout modifier 0x%016llx; only a linear layout is "
             "read", (unsigned long long)info.modifier);
        return false;
    }
    if (info.modeWidth == 0 || info.modeHeight == 0) {
        DIAG('E', "the screen shows %ux%u pixels", info.modeWidth, info.modeHeight);
        return false;
    }
    // In 64 bits: the shown picture inside the framebuffer object, its rows inside the pitch.
    const uint64_t bpp = f->bytesPerPixel;
    if ((uint64_t)info.x + info.modeWidth > info.fbWidth ||
        (uint64_t)info.y + info.modeHeight > info.fbHeight) {
        DIAG('E', "the screen's %ux%u at %u,%u runs past its %ux%u framebuffer", info.modeWidth,
             info.modeHeight, info.x, info.y, info.fbWidth, info.fbHeight);
        return false;
    }
    if ((uint64_t)info.pitch < (uint64_t)info.fbWidth * bpp) {
        DIAG('E', "the screen's framebuffer line of %u bytes is shorter than a row of %u pixels",
             info.pitch, info.fbWidth);
        return false;
    }
    uint64_t offset = info.offset + (uint64_t)info.y * info.pitch + (uint64_t)info.x * bpp;
    uint64_t end = offset + (uint64_t)(info.modeHeight - 1) * info.pitch + info.modeWidth * bpp;
    // A bound far above any screen, so that size_t and the mapping stay sane on every machine.
    if (end > (1ull << 31)) {
        DIAG('E', "the screen's framebuffer of %llu bytes is too large", (unsigned long long)end);
        return false;
    }
    g->width = info.modeWidth;
    g->height = info.modeHeight;
    g->bytesPerPixel = f->bytesPerPixel;
    g->lineLength = info.pitch;
    g->offset = (size_t)offset;
    g->red = f->red;
    g->green = f->green;
    g->blue = f->blue;
    *mapLength = (size_t)end;
    return true;
}

bool kmsOpen(KmsScanout* k, const char* path)
{
    *k = KmsScanout{};
    k->fd = open(path, O_RDWR | O_CLOEXEC);
    if (k->fd < 0) {
        int err = errno;
        DIAG('E', "failed to open %s: %d %s", path, err, strerror(err));
        return false;
    }
    // The first opener of a device becomes its master; this reader needs none, and a display
    // server started after it would be refused the device while it held it. Not being master
    // (EINVAL, EACCES) is what is wanted.
    ioctl(k->fd, DRM_IOCTL_DROP_MASTER, nullptr);
    k->crtcId = findActiveCrtc(k->fd);
    drm_mode_crtc c;
    if (k->crtcId == 0 || !readCrtc(k->fd, k->crtcId, &c)) {
        DIAG('E', "no CRTC of %s shows a picture", path);
        kmsClose(k);
        return false;
    }
    if (!mapFb(k, c)) {
        kmsClose(k);
        return false;
    }
    return true;
}

bool kmsRefresh(KmsScanout* k, bool* changed)
{
    *changed = false;
    drm_mode_crtc c;
    bool shown = k->crtcId && readCrtc(k->fd, k->crtcId, &c) && c.fb_id && c.mode_valid;
    if (!shown) {
        // Switched off, or another CRTC took over: look again.
        uint32_t id = findActiveCrtc(k->fd);
        shown = id && readCrtc(k->fd, id, &c) && c.fb_id && c.mode_valid;
    }
    if (!shown) {
        unmapFb(k);
        return true;
    }
    if (c.fb_id == k->fbId && c.crtc_id == k->crtcId && c.x == k->info.x && c.y == k->info.y &&
        c.mode.hdisplay == k->info.modeWidth && c.mode.vdisplay == k->info.modeHeight)
        return true;
    if (c.fb_id == k->refused)
        return false;
    // The geometry of the last picture read stays in k->g while the screen is dark or refused.
    const FbGeometry old = k->g;
    unmapFb(k);
    if (!mapFb(k, c)) {
        k->refused = c.fb_id;
        return false;
    }
    k->refused = 0;
    const FbGeometry& g = k->g;
    *changed = g.width != old.width || g.height != old.height ||
               g.bytesPerPixel != old.bytesPerPixel || g.lineLength != old.lineLength ||
               g.red != old.red || g.green != old.green || g.blue != old.blue;
    return true;
}

void kmsClose(KmsScanout* k)
{
    unmapFb(k);
    if (k->fd >= 0)
        close(k->fd);
    k->fd = -1;
    k->crtcId = 0;
    k->refused = 0;
}
