// The guest's framebuffer (/dev/fb0): its geometry from the driver, its memory mapped read-only, and
// the conversion of its pixels into the byte order of RGB and ARGB frames.
#include "guest.h"

#include "diag.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// The byte within a little-endian pixel that holds an 8-bit channel, or -1 when the channel is not
// one whole byte inside the pixel.
static int channelByte(uint32_t offset, uint32_t length, uint32_t bytesPerPixel)
{
    if (length != 8 || offset % 8 != 0 || offset / 8 >= bytesPerPixel)
        return -1;
    return (int)(offset / 8);
}

bool fbGeometryFrom(const FbInfo& info, FbGeometry* g)
{
    if (info.bitsPerPixel != 24 && info.bitsPerPixel != 32) {
        DIAG('E', "framebuffer has %u bits a pixel; 24 or 32 are supported", info.bitsPerPixel);
        return false;
    }
    uint32_t bpp = info.bitsPerPixel / 8;
    int r = channelByte(info.redOffset, info.redLength, bpp);
    int gr = channelByte(info.greenOffset, info.greenLength, bpp);
    int b = channelByte(info.blueOffset, info.blueLength, bpp);
    if (r < 0 || gr < 0 || b < 0 || r == gr || r == b || gr == b) {
        DIAG('E', "framebuffer channels red %u/%u green %u/%u blue %u/%u (offset/length) are not "
             "distinct whole bytes", info.redOffset, info.redLength, info.greenOffset,
             info.greenLength, info.blueOffset, info.blueLength);
        return false;
    }
    if (info.xres == 0 || info.yres == 0) {
        DIAG('E', "framebuffer is %ux%u", info.xres, info.yres);
        return false;
    }
    uint64_t row = (uint64_t)info.xres * bpp;
    if (info.lineLength < row) {
        DIAG('E', "framebuffer line of %u bytes is shorter than a row of %u pixels", info.lineLength,
             info.xres);
        return false;
    }
    // Everything read lies inside the mapping: from the visible picture's first byte to the end of
    // its last row, in 64 bits.
    uint64_t offset = (uint64_t)info.yoffset * info.lineLength + (uint64_t)info.xoffset * bpp;
    uint64_t end = offset + (uint64_t)(info.yres - 1) * info.lineLength + row;
    if ((uint64_t)info.xoffset * bpp + row > info.lineLength || end > info.memLength) {
        DIAG('E', "visible %ux%u at %u,%u runs past the framebuffer's %llu bytes (line %u)",
             info.xres, info.yres, info.xoffset, info.yoffset, (unsigned long long)info.memLength,
             info.lineLength);
        return false;
    }
    g->width = info.xres;
    g->height = info.yres;
    g->bytesPerPixel = bpp;
    g->lineLength = info.lineLength;
    g->offset = (size_t)offset;
    g->red = (uint32_t)r;
    g->green = (uint32_t)gr;
    g->blue = (uint32_t)b;
    return true;
}

// Asks the driver for the screen's description.
static bool readInfo(int fd, const char* path, FbInfo* info)
{
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        int err = errno;
        DIAG('E', "failed to read the geometry of %s: %d %s", path, err, strerror(err));
        return false;
    }
    info->xres = var.xres;
    info->yres = var.yres;
    info->xoffset = var.xoffset;
    info->yoffset = var.yoffset;
    info->bitsPerPixel = var.bits_per_pixel;
    info->redOffset = var.red.offset;
    info->redLength = var.red.length;
    info->greenOffset = var.green.offset;
    info->greenLength = var.green.length;
    info->blueOffset = var.blue.offset;
    info->blueLength = var.blue.length;
    info->lineLength = fix.line_length;
    info->memLength = fix.smem_len;
    return true;
}

bool fbOpen(Framebuffer* fb, const char* path)
{
    fb->fd = -1;
    fb->mem = nullptr;
    fb->memLength = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        DIAG('E', "failed to open %s: %d %s", path, err, strerror(err));
        return false;
    }
    FbInfo info;
    if (!readInfo(fd, path, &info) || !fbGeometryFrom(info, &fb->g)) {
        close(fd);
        return false;
    }
    void* p = mmap(nullptr, (size_t)info.memLength, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        DIAG('E', "failed to map %llu bytes of %s: %d %s", (unsigned long long)info.memLength, path,
             err, strerror(err));
        close(fd);
        return false;
    }
    fb->fd = fd;
    fb->mem = (uint8_t*)p;
    fb->memLength = (size_t)info.memLength;
    return true;
}

bool fbRefresh(Framebuffer* fb, bool* changed)
{
    *changed = false;
    FbInfo info;
    FbGeometry g;
    if (!readInfo(fb->fd, "the framebuffer", &info))
        return false;
    // The mapping was made for the memory length seen at opening; a larger one is not mapped.
    if (info.memLength > fb->memLength)
        info.memLength = fb->memLength;
    if (!fbGeometryFrom(info, &g))
        return false;
    const FbGeometry& o = fb->g;
    *changed = g.width != o.width || g.height != o.height || g.bytesPerPixel != o.bytesPerPixel ||
               g.lineLength != o.lineLength || g.red != o.red || g.green != o.green ||
               g.blue != o.blue;
    fb->g = g;
    return true;
}

void fbClose(Framebuffer* fb)
{
    if (fb->mem)
        munmap(fb->mem, fb->memLength);
    if (fb->fd >= 0)
        close(fb->fd);
    fb->fd = -1;
    fb->mem = nullptr;
    fb->memLength = 0;
}

// B, G, R to R, G, B, eight pixels (three 64-bit words) at a time: under plain emulation every
// guest load and store is dear, and this takes a third of those of a byte at a time. In the 24
// bytes of eight pixels, output byte j takes input byte j + 2 (j % 3 == 0, red), j (green) or j - 2
// (blue): each output word is its input word's green bytes and the bytes of the stream shifted by
// two bytes either way, picked by masks.
static const uint8_t* swapBgrRow(const uint8_t* p, uint32_t width, uint8_t** dst)
{
    static constexpr uint64_t R0 = 0x00FF0000FF0000FFull, G0 = 0xFF0000FF0000FF00ull, B0 = 0x0000FF0000FF0000ull;
    static constexpr uint64_t R1 = 0xFF0000FF0000FF00ull, G1 = 0x0000FF0000FF0000ull, B1 = 0x00FF0000FF0000FFull;
    static constexpr uint64_t R2 = 0x0000FF0000FF0000ull, G2 = 0x00FF0000FF0000FFull, B2 = 0xFF0000FF0000FF00ull;
    uint8_t* d = *dst;
    for (uint32_t x = 0; x + 8 <= width; x += 8, p += 24, d += 24) {
        uint64_t q0, q1, q2;
        memcpy(&q0, p, 8);  // lowest byte first
        memcpy(&q1, p + 8, 8);
        memcpy(&q2, p + 16, 8);
        uint64_t o0 = (q0 & G0) | (((q0 >> 16) | (q1 << 48)) & R0) | ((q0 << 16) & B0);
        uint64_t o1 = (q1 & G1) | (((q1 >> 16) | (q2 << 48)) & R1) | (((q1 << 16) | (q0 >> 48)) & B1);
        uint64_t o2 = (q2 & G2) | ((q2 >> 16) & R2) | (((q2 << 16) | (q1 >> 48)) & B2);
        memcpy(d, &o0, 8);
        memcpy(d + 8, &o1, 8);
        memcpy(d + 16, &o2, 8);
    }
    *dst = d;
    return p;
}

void fbConvertRows(const FbGeometry& g, const uint8_t* src, uint32_t rows, bool argb, uint8_t* dst)
{
    const uint32_t bpp = g.bytesPerPixel, r = g.red, gr = g.green, b = g.blue;
    const bool bgr = !argb && bpp == 3 && r == 2 && gr == 1 && b == 0;
    const bool same = !argb && bpp == 3 && r == 0 && gr == 1 && b == 2;
    for (uint32_t y = 0; y < rows; y++) {
        const uint8_t* p = src + (size_t)y * g.lineLength;
        if (same) {
            memcpy(dst, p, (size_t)g.width * 3);
            dst += (size_t)g.width * 3;
            continue;
        }
        uint32_t x0 = 0;
        if (bgr) {
            p = swapBgrRow(p, g.width, &dst);
            x0 = g.width & ~7u;
        }
        if (argb) {
            for (uint32_t x = 0; x < g.width; x++, p += bpp, dst += 4) {
                dst[0] = p[b];
                dst[1] = p[gr];
                dst[2] = p[r];
                dst[3] = 0xFF;
            }
        } else {
            for (uint32_t x = x0; x < g.width; x++, p += bpp, dst += 3) {
                dst[0] = p[r];
                dst[1] = p[gr];
                dst[2] = p[b];
            }
        }
    }
}
