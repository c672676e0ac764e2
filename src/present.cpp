#include "present.h"

#include "diag.h"
#include "frame.h"
#include "state.h"

#include <GL/gl.h>

#include <cstring>

Screen screen;

// A texture upload the renderer refused: the texture still holds an older picture, which is not this
// frame, so the frame is not drawn; the line says why it is acknowledged all the same.
static bool uploaded(int result)
{
    if (result < 0)
        DIAG_LIMITED_AS("renderThread", 'W', "frame not shown: the texture upload failed: %s", SDL_GetError());
    return result >= 0;
}

// Hands the decoded buffer to the texture. The buffer keeps its content afterwards: run markers and
// the XOR zeros rely on it.
static bool uploadPacked(SDL_Texture* texture, const uint8_t* dst)
{
    if (dst == screen.lockPixels) {
        SDL_UnlockTexture(texture);  // the texture stays usable; unlocking uploads the locked buffer
        return true;
    }
    return uploaded(SDL_UpdateTexture(texture, nullptr, dst, screen.rowBytes));
}

static void showTexture(SDL_Texture* texture)
{
    SDL_RenderClear(state.renderer);
    SDL_RenderCopy(state.renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(state.renderer);
}

// Brings a frame of a packed type into the texture. Plain data already is the texture's rows, so it
// goes to the texture straight from the region: copying it first (even on four workers) and then
// uploading the copy costs more than the upload alone. Encoded data is expanded into the texture's
// buffer, which keeps what the runs step over.
static bool fillPacked(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                       const PLORATHeader& hdr, uint32_t bpp)
{
    if (compFunc == compFunc_NONE)
        return uploaded(SDL_UpdateTexture(texture, nullptr, src, (int)(hdr.width * bpp)));
    size_t n = (size_t)hdr.stride * hdr.height * bpp;
    compFunc(dst, src, n, regionDataBytes);
    return uploadPacked(texture, dst);
}

static void drawPacked(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                       const PLORATHeader& hdr, uint32_t bpp)
{
    if (fillPacked(compFunc, texture, dst, src, hdr, bpp))
        showTexture(texture);
}

void drawFunc_ARGB(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                   const PLORATHeader& hdr)
{
    drawPacked(compFunc, texture, dst, src, hdr, 4);
}

void drawFunc_RGB(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                  const PLORATHeader& hdr)
{
    drawPacked(compFunc, texture, dst, src, hdr, 3);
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
// workers convert the rows (read `stride` pixels apart) into the ARGB8888 texture's buffer instead.
void drawFunc_ARGB10(CompFunc, SDL_Texture* texture, uint8_t*, const uint8_t* src, const PLORATHeader& hdr)
{
    convertRows(rowARGB10toARGB, screen.lockPixels, (size_t)screen.lockPitch, src, (size_t)hdr.stride * 4,
                hdr.width, hdr.height);
    SDL_UnlockTexture(texture);
    showTexture(texture);
}

// Combines the frame with the picture in the canvas by exclusive or, then shows the canvas. The
// window's own back buffer is not kept across a present, so the picture lives in the canvas.
void drawFunc_XOR(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                  const PLORATHeader& hdr)
{
    if (!fillPacked(compFunc, texture, dst, src, hdr, 3)) {
        if (compFunc != compFunc_NONE)
            memset(dst, 0, (size_t)hdr.stride * hdr.height * 3);
        return;
    }

    SDL_Renderer* r = state.renderer;
    SDL_SetRenderTarget(r, screen.canvas);
    if (hdr.frames == 1)
        SDL_RenderClear(r);
    SDL_RenderFlush(r);
    glEnable(GL_COLOR_LOGIC_OP);
    glLogicOp(GL_XOR);
    SDL_RenderCopy(r, texture, nullptr, nullptr);
    SDL_RenderFlush(r);
    glDisable(GL_COLOR_LOGIC_OP);
    SDL_SetRenderTarget(r, nullptr);
    showTexture(screen.canvas);

    // The next frame's decoder starts from zeros, so groups a run steps over change nothing.
    if (compFunc != compFunc_NONE)
        memset(dst, 0, (size_t)hdr.stride * hdr.height * 3);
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
        SDL_PIXELFORMAT_RGB24,        // FRAME_TYPE_RGB
        SDL_PIXELFORMAT_YV12,         // FRAME_TYPE_YUV420P
        SDL_PIXELFORMAT_ARGB8888,     // FRAME_TYPE_ARGB10, converted by drawFunc_ARGB10
        SDL_PIXELFORMAT_RGB24,        // FRAME_TYPE_XOR
    };
    return frameType < FRAME_TYPE_MAX ? table[frameType] : (uint32_t)SDL_PIXELFORMAT_UNKNOWN;
}

// The types whose presenter writes into the texture's buffer.
static bool usesBuffer(uint32_t frameType)
{
    return frameType == FRAME_TYPE_ARGB || frameType == FRAME_TYPE_RGB || frameType == FRAME_TYPE_XOR ||
           frameType == FRAME_TYPE_ARGB10;
}

static void destroyCanvas()
{
    if (screen.canvas)
        SDL_DestroyTexture(screen.canvas);
    screen.canvas = nullptr;
}

static void destroyTexture()
{
    if (screen.texture)
        SDL_DestroyTexture(screen.texture);
    screen.texture = nullptr;
    screen.lockPixels = nullptr;
    screen.pixels = nullptr;
    screen.own.clear();
    screen.own.shrink_to_fit();
    screen.drawFunc = nullptr;
    screen.compFunc = nullptr;
    screen.frameType = FRAME_TYPE_INVALID;
}

void screenDrop()
{
    destroyTexture();
    destroyCanvas();
}

// The canvas for an XOR stream starts from the picture on screen when the size stays, so a delta
// that follows a frame of another type combines with what the user sees.
static bool makeCanvas(const PLORATHeader& hdr)
{
    if (screen.canvas && screen.width == hdr.width && screen.height == hdr.height)
        return true;  // an XOR picture of this size is already held

    SDL_Renderer* r = state.renderer;
    SDL_Texture* canvas = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET,
                                            (int)hdr.width, (int)hdr.height);
    if (!canvas) {
        DIAG_LIMITED_AS("renderThread", 'E', "failed to create texture: %s", SDL_GetError());
        return false;
    }
    SDL_SetTextureBlendMode(canvas, SDL_BLENDMODE_NONE);
    SDL_SetRenderTarget(r, canvas);
    SDL_RenderClear(r);
    if (screen.texture && screen.width == hdr.width && screen.height == hdr.height)
        SDL_RenderCopy(r, screen.texture, nullptr, nullptr);
    SDL_SetRenderTarget(r, nullptr);
    destroyCanvas();
    screen.canvas = canvas;
    return true;
}

bool screenRebuild(const PLORATHeader& hdr)
{
    SDL_Renderer* r = state.renderer;
    uint32_t type = hdr.frameType;

    if (type == FRAME_TYPE_XOR) {
        if (!screen.xorCapable || !makeCanvas(hdr)) {
            screenDrop();
            return false;
        }
    } else {
        destroyCanvas();
    }
    destroyTexture();

    SDL_SetWindowSize(state.window, (int)hdr.width, (int)hdr.height);
    SDL_SetWindowPosition(state.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);

    SDL_Texture* tex = SDL_CreateTexture(r, sdlFormatFor(type), SDL_TEXTUREACCESS_STREAMING,
                                         (int)hdr.width, (int)hdr.height);
    if (!tex) {
        DIAG_LIMITED_AS("renderThread", 'E', "failed to create texture: %s", SDL_GetError());
        screenDrop();
        return false;
    }
    // The frame's colours are shown as they are; an alpha channel is not blended with the window.
    SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_NONE);
    screen.texture = tex;
    screen.frameType = type;
    screen.width = hdr.width;
    screen.height = hdr.height;
    screen.drawFunc = drawFuncFor(type);
    screen.compFunc = compFuncFor(hdr.compType);

    if (usesBuffer(type)) {
        void* px = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(tex, nullptr, &px, &pitch) < 0 || !px) {
            DIAG_LIMITED_AS("renderThread", 'E', "failed to lock texture: %s", SDL_GetError());
            screenDrop();
            return false;
        }
        screen.lockPixels = static_cast<uint8_t*>(px);
        screen.lockPitch = pitch;
        screen.rowBytes = (int)(hdr.width * bytesPerPixel(type));
        if (pitch == screen.rowBytes || type == FRAME_TYPE_ARGB10) {
            screen.pixels = screen.lockPixels;
        } else {
            // Rows with gaps (formats converted behind the texture): decode into a packed buffer
            // of our own that lives as long as the texture.
            screen.own.assign((size_t)screen.rowBytes * hdr.height, 0);
            screen.pixels = screen.own.data();
        }
    }
    return true;
}

void screenPresent(const PLORATHeader& hdr, const uint8_t* data)
{
    glDisable(GL_COLOR_LOGIC_OP);
    screen.compFunc = compFuncFor(hdr.compType);
    screen.drawFunc(screen.compFunc, screen.texture, screen.pixels, data, hdr);
}

void screenRepaint()
{
    SDL_Texture* shown = screen.canvas ? screen.canvas : screen.texture;
    if (shown)
        showTexture(shown);
}
