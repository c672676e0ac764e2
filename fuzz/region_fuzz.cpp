// A hostile guest's region: header and frame data, through the render pass (header copy and checks),
// the decoders and the presenters into the texture's buffers. The presenters draw with SDL's software
// renderer into a small surface, so no window is needed; everything else is the viewer's own code.
//
// The region is sized to the input: its frame data holds as many bytes as the input has (rounded up
// to 8), so that a frame is as large as the bytes the fuzzer spent on it and an input takes
// microseconds, not the milliseconds a 16 MiB frame takes. It ends right at an inaccessible page, so
// that a read past its end by SDL (which is not instrumented) faults as surely as one by our code,
// which AddressSanitizer sees. The viewer's own bound (regionDataBytes) is set to the same size.
//
// Input: one or more commits, each applied to the region in turn and followed by render passes:
//   header[72]  the region header as the guest writes it (the magic, counter and fields included)
//   flags[1]    bit 0: rewrite the live header while the frame is being presented;
//               bits 1-2: passes after this commit, less one
//   offset[3]   little-endian: where the data goes in the frame data area (modulo its size)
//   length[2]   little-endian: bytes of data that follow
//   data[length]
// The region keeps what earlier commits wrote, as a real one does.
#include "PLORATHeader.h"
#include "decode.h"
#include "frame.h"
#include "guarded_region.h"
#include "pass.h"
#include "present.h"
#include "state.h"

#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const uint32_t kMaxTexture = 16384;  // what Mesa's renderers report; the pass refuses larger sizes

uint8_t* gGuard;     // the inaccessible page behind the largest region
uint8_t* gRegion;    // the region of this input: header and regionDataBytes of data, ending at gGuard
const uint8_t* gRewrite;                           // bytes to rewrite the live header with, or nullptr
size_t gRewriteLen;

PLORATHeader* live()
{
    return reinterpret_cast<PLORATHeader*>(gRegion);
}

void setUp()
{
    // The largest region between guard pages. A region of this input ends at the guard behind it;
    // whatever it does not use of the front stays mapped but untouched, since every read is bound by
    // the region's end.
    static GuardedRegion mapping;
    if (!guardedRegionMap(&mapping, PLORAT_REGION_SIZE)) {
        perror("region");
        abort();
    }
    gGuard = mapping.bytes + PLORAT_REGION_SIZE;

    resetState();
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_ARGB8888);
    state.renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    if (!state.renderer) {
        fprintf(stderr, "software renderer: %s\n", SDL_GetError());
        abort();
    }
    screen = Screen{};
    // The copy workers are not started: without them the decoders do all their work on this thread
    // (the viewer's own path when the workers are down), so an input runs on one core and never
    // waits for a wake-up on another. Splitting the work among the workers is tried by the decoder
    // tests and the ThreadSanitizer tests.
}

// A zeroed region whose frame data holds `dataBytes` (a multiple of 8, so the header stays aligned).
void makeRegion(size_t dataBytes)
{
    regionDataBytes = dataBytes;
    gRegion = gGuard - PLORAT_HEADER_SIZE - dataBytes;
    memset(gRegion, 0, PLORAT_HEADER_SIZE + dataBytes);
    state.shm = live();
}

void writeRegion(size_t at, const uint8_t* bytes, size_t len)
{
    memcpy(gRegion + at, bytes, len);
}

bool opsRebuild(void*, const PLORATHeader& hdr)
{
    return screenRebuild(hdr);
}

void opsDrop(void*)
{
    screenDrop();
}

void opsPresent(void*, const PLORATHeader& hdr, const uint8_t* data)
{
    // What reaches a presenter was accepted, and the texture was made for exactly this format.
    if (checkFrame(hdr, kMaxTexture, kMaxTexture) != FRAME_OK)
        __builtin_trap();
    if (!screen.texture || screen.frameType != hdr.frameType || screen.width != hdr.width ||
        screen.height != hdr.height)
        __builtin_trap();
    // The guest rewrites its header between the viewer's copy and the drawing.
    if (gRewrite) {
        PLORATHeader h;
        memset(&h, 0xFF, sizeof h);
        memcpy(&h, gRewrite, gRewriteLen < sizeof h ? gRewriteLen : sizeof h);
        memcpy(live(), &h, sizeof h);
    }
    screenPresent(hdr, data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size)
{
    size_t dataBytes = (size + 7) / 8 * 8;
    if (dataBytes == 0)
        dataBytes = 8;
    if (dataBytes > PLORAT_DATA_MAX)
        dataBytes = PLORAT_DATA_MAX / 8 * 8;
    makeRegion(dataBytes);
    screenRelease();

    RenderLoopState loop;
    renderLoopInit(&loop);
    PassOps ops{};
    ops.maxWidth = kMaxTexture;
    ops.maxHeight = kMaxTexture;
    ops.rebuild = opsRebuild;
    ops.drop = opsDrop;
    ops.present = opsPresent;

    const size_t head = PLORAT_HEADER_SIZE + 1 + 3 + 2;
    while (size >= head) {
        uint8_t flags = in[PLORAT_HEADER_SIZE];
        const uint8_t* f = in + PLORAT_HEADER_SIZE + 1;
        size_t offset = ((size_t)f[0] | (size_t)f[1] << 8 | (size_t)f[2] << 16) % dataBytes;
        size_t len = (size_t)f[3] | (size_t)f[4] << 8;
        const uint8_t* data = in + head;
        if (len > size - head)
            len = size - head;
        size_t taken = len;
        if (len > dataBytes - offset)
            len = dataBytes - offset;

        // The guest's order: data, then the header (its counter with it).
        writeRegion(PLORAT_HEADER_SIZE + offset, data, len);
        writeRegion(0, in, PLORAT_HEADER_SIZE);

        gRewrite = (flags & 1) ? data : nullptr;
        gRewriteLen = len;
        int passes = 1 + ((flags >> 1) & 3);
        for (int i = 0; i < passes; ++i)
            renderPass(&loop, live(), ops);
        gRewrite = nullptr;

        in += head + taken;
        size -= head + taken;
    }
    return 0;
}
