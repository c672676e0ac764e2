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

void fbConvertRows(const FbGeometry& g, const uint8_t* src, uint32_t rows, bool argb, uint8_t* dst)
{
    const uint32_t bpp = g.bytesPerPixel, r = g.red, gr = g.green, b = g.blue;
    for (uint32_t y = 0; y < rows; y++) {
        const uint8_t* p = src + (size_t)y * g.lineLength;
        if (argb) {
            for (uint32_t x = 0; x < g.width; x++, p += bpp, dst += 4) {
                dst[0] = p[b];
                dst[1] = p[gr];
                dst[2] = p[r];
                dst[3] = 0xFF;
            }
        } else {
            for (uint32_t x = 0; x < g.width; x++, p += bpp, dst += 3) {
                dst[0] = p[r];
                dst[1] = p[gr];
                dst[2] = p[b];
            }
        }
    }
}
