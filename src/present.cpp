#include "present.h"

#include "diag.h"
#include "frame.h"
#include "state.h"
#include "subpresent.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

Screen screen;

// ---- the picture buffer: memory of our own, mapped and unmapped whole, so that it goes back to
// the system as soon as it is given up whatever sizes come and go ----


static void pictureFree()
{
    if (screen.picture)
        munmap(screen.picture, screen.pictureLen);
    screen.picture = nullptr;
    screen.pictureLen = 0;
    screen.rowBytes = 0;
    screen.xorHeld = false;
}

// A zeroed picture of `len` bytes, or nullptr (reported) when there is no memory for it.
static uint8_t* pictureAlloc(size_t len)
{
    pictureFree();
    if (len == 0)
        return nullptr;
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        DIAG_LIMITED_AS("renderThread", 'E', "no memory for a %zu-byte picture", len);
        return nullptr;
    }
    screen.picture = static_cast<uint8_t*>(p);
    screen.pictureLen = len;
    return screen.picture;
}

// ---- uploads ----

static SDL_Rect rowsRect(uint32_t y0, uint32_t y1)
{
    return SDL_Rect{0, (int)y0, (int)screen.width, (int)(y1 - y0)};
}

// The rows [y0, y1) that the bytes [first, end) of a packed picture touch.
static void spanRows(const DecodeSpan& span, uint32_t rowBytes, uint32_t* y0, uint32_t* y1)
{
    if (span.end == 0 || rowBytes == 0) {
        *y0 = *y1 = 0;
        return;
    }
    *y0 = (uint32_t)(span.first / rowBytes);
    *y1 = (uint32_t)((span.end + rowBytes - 1) / rowBytes);
}

// A texture upload the renderer refused: the texture still holds an older picture, which is not this
// frame, so the frame is not drawn; the line says why it is acknowledged all the same. The next
// frame goes up whole, since the texture no longer matches what was kept of this one.
static bool uploaded(int result)
{
    if (result < 0) {
        DIAG_LIMITED_AS("renderThread", 'W', "frame not shown: the texture upload failed: %s", SDL_GetError());
        screen.stale = true;
    }
    return result >= 0;
}

// Uploads rows [y0, y1) of packed pixels the texture holds as they are; `rows` is row y0.
static bool uploadRows(SDL_Texture* texture, const uint8_t* rows, uint32_t pitch, uint32_t y0, uint32_t y1)
{
    if (y1 <= y0)
        return true;
    SDL_Rect r = rowsRect(y0, y1);
    return uploaded(SDL_UpdateTexture(texture, &r, rows, (int)pitch));
}

// Uploads rows [y0, y1) of the texture's own buffer (screen.texPixels), which the presenters have
// written: locking those rows and unlocking them hands them to the texture.
static bool uploadBufferRows(SDL_Texture* texture, uint32_t y0, uint32_t y1)
{
    if (y1 <= y0)
        return true;
    SDL_Rect r = rowsRect(y0, y1);
    void* px = nullptr;
    int pitch = 0;
    if (!uploaded(SDL_LockTexture(texture, &r, &px, &pitch)))
        return false;
    SDL_UnlockTexture(texture);
    return true;
}

// Converts rows [y0, y1) (`rows` is row y0, rows `pitch` bytes apart) with the four workers into the
// texture's buffer and uploads them.
static bool convertIntoTexture(SDL_Texture* texture, RowFunc rowFunc, const uint8_t* rows, size_t pitch,
                               uint32_t y0, uint32_t y1)
{
    if (y1 <= y0)
        return true;
    convertRows(rowFunc, screen.texPixels + (size_t)y0 * screen.texPitch, screen.texPitch, rows, pitch,
                screen.width, y1 - y0);
    return uploadBufferRows(texture, y0, y1);
}

// The whole texture over the whole window, swapped in as usual.
static void showTexture(SDL_Texture* texture)
{
    SDL_Renderer* r = state.renderer;
    SDL_RenderClear(r);
    SDL_RenderCopy(r, texture, nullptr, nullptr);
    SDL_RenderPresent(r);
    if (!subPresentActive())
        return;
    // Rows alone are drawn one to one, so only while the window is the texture's size, and only once
    // a whole frame has been swapped in at that size after the last format change (the swap is
    // where the buffers learn the window's new size).
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(r, &w, &h);
    bool sized = w == (int)screen.width && h == (int)screen.height;
    screen.wholeShown = sized ? screen.wholeShown + 1 : 0;
    screen.backHolds = screen.wholeShown >= 2;
}

// Shows a frame of which only rows [y0, y1) changed: where that is possible, those rows alone are
// drawn into the back buffer and copied to the window, whose other rows keep what they show; else the
// whole texture. With no row changed, the window already shows the frame.
static void showRows(SDL_Texture* texture, uint32_t y0, uint32_t y1)
{
    if (!subPresentActive() || !screen.backHolds) {
        showTexture(texture);
        return;
    }
    if (y1 <= y0)
        return;
    SDL_Rect rows = rowsRect(y0, y1);
    SDL_RenderCopy(state.renderer, texture, &rows, &rows);
    SDL_RenderFlush(state.renderer);
    subPresentRows((int)y0, (int)y1, (int)screen.width, (int)screen.height);
}


// Expands a run-encoded frame into the picture; the rows that carry literals, or every row for the
// first frame of a texture, in [*y0, *y1).
static void expandIntoPicture(uint8_t* dst, const uint8_t* src, size_t n, uint32_t* y0, uint32_t* y1)
{
    DecodeSpan span{};
    expandRuns(dst, src, n, (size_t)regionDataBytes, &span);
    spanRows(span, screen.rowBytes, y0, y1);
    if (screen.fresh) {
        *y0 = 0;
        *y1 = screen.height;
    }
}

void drawFunc_ARGB(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                   const PLORATHeader& hdr)
{
    uint32_t y0 = 0, y1 = hdr.height;
    if (compFunc == compFunc_NONE) {
        // Plain data already is the texture's rows: uploaded straight from the region.
        if (!uploadRows(texture, src, hdr.width * 4, 0, hdr.height))
            return;
    } else {
        expandIntoPicture(dst, src, (size_t)hdr.stride * hdr.height * 4, &y0, &y1);
        if (!uploadRows(texture, dst + (size_t)y0 * screen.rowBytes, screen.rowBytes, y0, y1))
            return;
    }
    showRows(texture, y0, y1);
}

// RGB rows are converted by the workers into the XRGB texture, which the renderer holds natively
// (an RGB24 texture would be converted by SDL on one thread).
void drawFunc_RGB(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                  const PLORATHeader& hdr)
{
    if (compFunc == compFunc_NONE) {
        // Whole frames, of which often only a few rows change (a console): only the pixels that
        // differ from the texture's buffer are written, and only the rows that hold them uploaded.
        size_t y0 = 0, y1 = 0;
        changeRows(rowRGBtoXRGBChanged, screen.texPixels, screen.texPitch, src, (size_t)hdr.width * 3, hdr.width,
                   hdr.height, &y0, &y1);
        if (screen.fresh) {
            y0 = 0;
            y1 = hdr.height;
        }
        if (!uploadBufferRows(texture, (uint32_t)y0, (uint32_t)y1))
            return;
        showRows(texture, (uint32_t)y0, (uint32_t)y1);
    } else {
        // The literals usually span the whole picture even when few rows changed: the rows they
        // touch are compared with the texture's buffer as they are converted.
        uint32_t y0, y1;
        expandIntoPicture(dst, src, (size_t)hdr.stride * hdr.height * 3, &y0, &y1);
        size_t c0 = 0, c1 = 0;
        if (y1 > y0)
            changeRows(rowRGBtoXRGBChanged, screen.texPixels + (size_t)y0 * screen.texPitch, screen.texPitch,
                       dst + (size_t)y0 * screen.rowBytes, screen.rowBytes, hdr.width, y1 - y0, &c0, &c1);
        if (screen.fresh) {
            c0 = 0;
            c1 = y1 - y0;
        }
        if (!uploadBufferRows(texture, y0 + (uint32_t)c0, y0 + (uint32_t)c1))
            return;
        showRows(texture, y0 + (uint32_t)c0, y0 + (uint32_t)c1);
    }
}

void drawFunc_YUV420P(CompFunc, SDL_Texture* texture, uint8_t*, const uint8_t* src, const PLORATHeader& hdr)
{
    size_t p = (size_t)hdr.width * hdr.height;
    int cpitch = (int)(hdr.stride / 2);
    if (uploaded(SDL_UpdateYUVTexture(texture, nullptr, src, (int)hdr.stride, src + p, cpitch, src + p + p / 4,
                                      cpitch)))
        showTexture(texture);
}

// The renderer does not hold 2:10:10:10 pixels; SDL would convert them on one thread, slowly. The four
// workers convert the rows (read `stride` pixels apart) into the ARGB8888 texture instead.
void drawFunc_ARGB10(CompFunc, SDL_Texture* texture, uint8_t*, const uint8_t* src, const PLORATHeader& hdr)
{
    if (convertIntoTexture(texture, rowARGB10toARGB, src, (size_t)hdr.stride * 4, 0, hdr.height))
        showTexture(texture);
}

// Combines the frame with the XOR picture, which lives in memory of our own (the window's back
// buffer is not kept across a swap), then uploads the rows that changed and shows them.
// A frame with counter 1 starts from a cleared picture.
void drawFunc_XOR(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                  const PLORATHeader& hdr)
{
    size_t n = (size_t)hdr.stride * hdr.height * 3;
    uint32_t y0 = 0, y1 = 0;
    if (hdr.frames == 1) {
        if (compFunc == compFunc_NONE) {
            compFunc_NONE(dst, src, n, (size_t)regionDataBytes);
        } else {
            memset(dst, 0, n);
            xorRuns(dst, src, n, (size_t)regionDataBytes, nullptr);
        }
        y1 = hdr.height;
    } else if (compFunc == compFunc_NONE) {
        size_t first = 0, end = 0;
        changeRows(xorRow, dst, screen.rowBytes, src, screen.rowBytes, screen.rowBytes, hdr.height, &first, &end);
        y0 = (uint32_t)first;
        y1 = (uint32_t)end;
    } else {
        DecodeSpan span{};
        xorRuns(dst, src, n, (size_t)regionDataBytes, &span);
        spanRows(span, screen.rowBytes, &y0, &y1);
    }
    if (screen.fresh) {
        y0 = 0;
        y1 = hdr.height;
    }
    if (convertIntoTexture(texture, rowRGBtoXRGB, dst + (size_t)y0 * screen.rowBytes, screen.rowBytes, y0, y1))
        showRows(texture, y0, y1);
}

DrawFunc drawFuncFor(uint32_t frameType)
{
    static const DrawFunc table[FRAME_TYPE_MAX] = {
        nullptr,           // FRAME_TYPE_INVALID
        drawFunc_ARGB,     // FRAME_TYPE_ARGB
        drawFunc_RGB,      // FRAME_TYPE_RGB
        drawFunc_YUV420P,  // FRAME_TYPE_YUV420P
        drawFunc_ARGB10,   // FRAME_TYPE_ARGB10
        drawFunc_XOR,      // FRAME_TYPE_XOR
    };
    return frameType < FRAME_TYPE_MAX ? table[frameType] : nullptr;
}

uint32_t sdlFormatFor(uint32_t frameType)
{
    static const uint32_t table[FRAME_TYPE_MAX] = {
        SDL_PIXELFORMAT_UNKNOWN,      // FRAME_TYPE_INVALID
        SDL_PIXELFORMAT_ARGB8888,     // FRAME_TYPE_ARGB
        SDL_PIXELFORMAT_RGB888,       // FRAME_TYPE_RGB, converted by drawFunc_RGB
        SDL_PIXELFORMAT_YV12,         // FRAME_TYPE_YUV420P
        SDL_PIXELFORMAT_ARGB8888,     // FRAME_TYPE_ARGB10, converted by drawFunc_ARGB10
        SDL_PIXELFORMAT_RGB888,       // FRAME_TYPE_XOR, combined and converted by drawFunc_XOR
    };
    return frameType < FRAME_TYPE_MAX ? table[frameType] : (uint32_t)SDL_PIXELFORMAT_UNKNOWN;
}

// The picture a type keeps between frames: the decoded run-encoded frame, or the XOR picture. Its
// bytes per pixel, or 0 for none.
static uint32_t pictureBytesPerPixel(uint32_t frameType, uint32_t compType)
{
    if (frameType == FRAME_TYPE_XOR)
        return 3;
    if (compType == FRAME_COMP_BLACK_RLE && (frameType == FRAME_TYPE_ARGB || frameType == FRAME_TYPE_RGB))
        return bytesPerPixel(frameType);
    return 0;
}

static void destroyTexture()
{
    if (screen.texture)
        SDL_DestroyTexture(screen.texture);
    screen.texture = nullptr;
    screen.texPixels = nullptr;
    screen.texPitch = 0;
    screen.drawFunc = nullptr;
    screen.compFunc = nullptr;
    screen.frameType = FRAME_TYPE_INVALID;
}

void screenDrop()
{
    screen.drawFunc = nullptr;
    screen.compFunc = nullptr;
}

void screenRelease()
{
    destroyTexture();
    pictureFree();
}

// The picture on screen, as R, G, B bytes, into `dst` (`width` x `height`): the held texture drawn
// once more into the back buffer and read back from there (before any present, so the back buffer is
// defined). What lies beyond the renderer's output stays as it was.
static void readShownPicture(uint8_t* dst, uint32_t width, uint32_t height)
{
    int outW = 0, outH = 0;
    if (SDL_GetRendererOutputSize(state.renderer, &outW, &outH) < 0 || outW <= 0 || outH <= 0)
        return;
    SDL_Rect r{0, 0, std::min((int)width, outW), std::min((int)height, outH)};
    SDL_RenderClear(state.renderer);
    SDL_RenderCopy(state.renderer, screen.texture, nullptr, nullptr);
    if (SDL_RenderReadPixels(state.renderer, &r, SDL_PIXELFORMAT_RGB24, dst, (int)(width * 3)) < 0)
        DIAG_LIMITED_AS("renderThread", 'W', "the picture on screen could not be read back: %s", SDL_GetError());
}

bool screenRebuild(const PLORATHeader& hdr)
{
    SDL_Renderer* r = state.renderer;
    screen.backHolds = false;  // the window may change size: the next frames are shown whole
    screen.wholeShown = 0;
    uint32_t type = hdr.frameType;
    bool sameSize = screen.texture && screen.width == hdr.width && screen.height == hdr.height;

    // The texture held fits this format: it is used again, with what it and the picture hold.
    if (sameSize && screen.frameType == type &&
        (type == FRAME_TYPE_XOR ? screen.xorHeld : screen.compType == hdr.compType)) {
        screen.compType = hdr.compType;
        screen.drawFunc = drawFuncFor(type);
        screen.compFunc = compFuncFor(hdr.compType);
        SDL_SetWindowSize(state.window, (int)hdr.width, (int)hdr.height);
        SDL_SetWindowPosition(state.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
        return true;
    }

    // A new picture, if the type keeps one; the old one goes first, so that two never coexist.
    uint32_t bpp = pictureBytesPerPixel(type, hdr.compType);
    if (bpp) {
        uint8_t* pic = pictureAlloc((size_t)hdr.width * hdr.height * bpp);
        if (!pic) {
            screenRelease();
            return false;
        }
        // An XOR stream that follows a frame of another type at the same size combines with what the
        // user sees.
        if (type == FRAME_TYPE_XOR && sameSize)
            readShownPicture(pic, hdr.width, hdr.height);
        screen.rowBytes = hdr.width * bpp;
        screen.xorHeld = type == FRAME_TYPE_XOR;
    } else {
        pictureFree();
    }
    destroyTexture();

    SDL_SetWindowSize(state.window, (int)hdr.width, (int)hdr.height);
    SDL_SetWindowPosition(state.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);

    SDL_Texture* tex = SDL_CreateTexture(r, sdlFormatFor(type), SDL_TEXTUREACCESS_STREAMING,
                                         (int)hdr.width, (int)hdr.height);
    if (!tex) {
        DIAG_LIMITED_AS("renderThread", 'E', "failed to create texture: %s", SDL_GetError());
        screenRelease();
        return false;
    }
    // The frame's colours are shown as they are; an alpha channel is not blended with the window.
    SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_NONE);
    // The buffer the texture keeps for its whole life: locked once whole to learn where it is, and
    // unlocked at once, which gives the texture the buffer's content (zeros).
    if (type != FRAME_TYPE_YUV420P) {
        void* px = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(tex, nullptr, &px, &pitch) < 0 || !px || pitch < (int)(hdr.width * 4)) {
            DIAG_LIMITED_AS("renderThread", 'E', "failed to lock texture: %s", SDL_GetError());
            SDL_DestroyTexture(tex);
            screenRelease();
            return false;
        }
        memset(px, 0, (size_t)pitch * hdr.height);
        SDL_UnlockTexture(tex);
        screen.texPixels = static_cast<uint8_t*>(px);
        screen.texPitch = (size_t)pitch;
    }
    screen.texture = tex;
    screen.frameType = type;
    screen.compType = hdr.compType;
    screen.width = hdr.width;
    screen.height = hdr.height;
    screen.drawFunc = drawFuncFor(type);
    screen.compFunc = compFuncFor(hdr.compType);
    screen.fresh = true;
    return true;
}

void screenPresent(const PLORATHeader& hdr, const uint8_t* data)
{
    if (!screen.drawFunc)
        return;
    screen.compFunc = compFuncFor(hdr.compType);
    screen.stale = false;
    screen.drawFunc(screen.compFunc, screen.texture, screen.picture, data, hdr);
    screen.fresh = screen.stale;
}

void screenRepaint()
{
    if (screen.texture)
        showTexture(screen.texture);
}
