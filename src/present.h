// How one frame goes on screen: the texture the render loop keeps for the current format, and the
// presenters, one per frame type. Render thread only.
#pragma once

#include "PLORATHeader.h"
#include "decode.h"

#include <SDL.h>

#include <cstdint>
#include <vector>

// A presenter. `dst` is the texture-sized buffer with rows packed at width x bytes-per-pixel; `hdr`
// is the pass's copy of the region header, never the live one.
typedef void (*DrawFunc)(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                         const PLORATHeader& hdr);

void drawFunc_ARGB(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                   const PLORATHeader& hdr);
void drawFunc_RGB(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                  const PLORATHeader& hdr);
void drawFunc_YUV420P(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                      const PLORATHeader& hdr);
void drawFunc_ARGB10(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                     const PLORATHeader& hdr);
void drawFunc_XOR(CompFunc compFunc, SDL_Texture* texture, uint8_t* dst, const uint8_t* src,
                  const PLORATHeader& hdr);

// The presenter and the texture pixel format for a frame type; nullptr / SDL_PIXELFORMAT_UNKNOWN for
// a value outside the table.
DrawFunc drawFuncFor(uint32_t frameType);
uint32_t sdlFormatFor(uint32_t frameType);

// The texture of the current format and what the presenters need of it.
struct Screen {
    SDL_Texture* texture;   // streaming texture of the frame's size and format
    uint8_t* lockPixels;    // the buffer the one lock of the texture handed out (packed types)
    int lockPitch;
    uint8_t* pixels;        // where decoders write: lockPixels when its rows are packed, else `own`
    std::vector<uint8_t> own;
    int rowBytes;           // width x bytes per pixel
    SDL_Texture* canvas;    // XOR frames: the picture they combine with (a render target)
    DrawFunc drawFunc;
    CompFunc compFunc;
    uint32_t frameType;
    uint32_t width, height;
    bool xorCapable;        // the renderer draws through OpenGL, so logic operations apply
};

extern Screen screen;

// Makes the texture (and for XOR the canvas) for `hdr`, replacing the current one. Reports and
// returns false when a texture cannot be made or locked; there is no texture then.
bool screenRebuild(const PLORATHeader& hdr);
// Destroys the texture and canvas.
void screenDrop();
// Presents one frame of the current format.
void screenPresent(const PLORATHeader& hdr, const uint8_t* data);
// Shows the last picture again (the window was exposed).
void screenRepaint();
