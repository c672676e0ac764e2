// How one frame goes on screen: the texture the render loop keeps for the current format, and the
// presenters, one per frame type. Main thread only.
#pragma once

#include "PLORATHeader.h"
#include "decode.h"

#include <SDL.h>

#include <cstdint>

// A presenter. `dst` is the picture buffer of our own that the frame's decoder works on (rows packed
// at width x bytes-per-pixel; empty for the types that need none); `hdr` is the pass's copy of the
// region header, never the live one.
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
//
// Every texture is of a format the renderer holds natively (ARGB8888, XRGB8888, YV12), so SDL
// converts nothing behind it; RGB, XOR and ARGB10 rows are converted by the copy workers. Pictures
// that outlive a frame (the bytes run markers step over; the XOR picture) live in `picture`, memory
// of our own, and only the rows a frame changed are uploaded. No render target is ever made: the
// memory such targets hold is not given back below us.
struct Screen {
    SDL_Texture* texture;   // streaming texture of the frame's size and format
    uint8_t* texPixels;     // the buffer behind it (not YUV): rows texPitch bytes apart, uploaded by
    size_t texPitch;        // locking and unlocking the rows written
    uint8_t* picture;       // ARGB / RGB run-encoded: the decoded picture; XOR: the combined one.
    size_t pictureLen;      // A mapping of its own, so that it goes back to the system when given up.
    uint32_t rowBytes;      // bytes of a row of `picture`
    DrawFunc drawFunc;      // nullptr while the format is unusable (the texture is kept for repaints)
    CompFunc compFunc;
    uint32_t frameType, compType;
    uint32_t width, height;
    bool xorHeld;           // `picture` holds an XOR picture of width x height
    bool fresh;             // the texture was just made: its content is undefined until written whole
    bool stale;             // an upload of this frame failed: the next goes up whole
    bool backHolds;         // rows may be shown alone (the window is the texture's size, settled)
    int wholeShown;         // whole frames swapped in at that size since the last format change
};

extern Screen screen;

// Makes the texture for `hdr`, or keeps the one held when it already fits (the same type, encoding
// and size, or any XOR stream of the same size), so that a refused frame in between loses nothing.
// Reports and returns false when a texture cannot be made; there is no texture then.
bool screenRebuild(const PLORATHeader& hdr);
// The format is unusable: nothing is presented until the next rebuild, but the texture and the XOR
// picture are kept, so the window can be shown again and an XOR stream can go on after a refusal.
void screenDrop();
// Destroys the texture and the picture (shutdown).
void screenRelease();
// Presents one frame of the current format.
void screenPresent(const PLORATHeader& hdr, const uint8_t* data);
// Shows the last picture again (the window was exposed).
void screenRepaint();
