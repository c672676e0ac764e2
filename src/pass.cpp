#include "pass.h"
#include "stats.h"

#include "diag.h"

#include <cinttypes>
#include <cstring>

bool areFormatsSame(PLORATHeader s1, PLORATHeader s2)
{
    return s1.version == s2.version && s1.frameType == s2.frameType && s1.compType == s2.compType &&
           s1.width == s2.width && s1.height == s2.height;
}

void renderLoopInit(RenderLoopState* s)
{
    memset(s, 0, sizeof *s);
    s->format.version = 1;
    s->format.frameType = FRAME_TYPE_INVALID;
    s->startup = true;
}

static void refuse(RenderLoopState* s, const PassOps& ops, const PLORATHeader& hdr)
{
    ops.drop(ops.ctx);
    s->format.frameType = FRAME_TYPE_INVALID;
    s->startup = false;
    s->refused = true;
    s->refusedFrames = hdr.frames;
}

// A header that names a known type and encoding but cannot be shown is worth one line, so a producer
// with a wrong size or stride is found; the same header is not reported again, and a guest that
// alternates between bad headers is held to the limit on repeated lines.
static void reportRefusal(RenderLoopState* s, const PLORATHeader& hdr, FrameVerdict v)
{
    if (v == FRAME_BAD_TYPE || v == FRAME_BAD_COMP)
        return;
    if (s->reported && areFormatsSame(s->lastReport, hdr) && s->lastReport.stride == hdr.stride)
        return;
    s->lastReport = hdr;
    s->reported = true;
    DIAG_LIMITED_AS("renderThread", 'W', "frame refused: %s (type %u, %ux%u, stride %u)", frameVerdictText(v),
                    hdr.frameType, hdr.width, hdr.height, hdr.stride);
}

PassResult renderPass(RenderLoopState* s, PLORATHeader* live, const PassOps& ops)
{
    if (!hasMagic(live))
        return PASS_NO_MAGIC;

    uint64_t counter = loadFrames(live);
    if (!s->startup && counter == s->format.frames)
        return PASS_UNCHANGED;
    // A refused frame stays refused until the producer commits another one.
    if (s->refused && counter == s->refusedFrames)
        return PASS_UNCHANGED;

    PLORATHeader hdr;
    snapshotHeader(live, &hdr);

    FrameVerdict verdict = checkFrame(hdr, ops.maxWidth, ops.maxHeight);
    if (verdict != FRAME_OK) {
        reportRefusal(s, hdr, verdict);
        refuse(s, ops, hdr);
        return PASS_REFUSED;
    }

    if (s->format.frameType == FRAME_TYPE_INVALID || !areFormatsSame(s->format, hdr)) {
        if (!ops.rebuild(ops.ctx, hdr)) {
            refuse(s, ops, hdr);
            return PASS_REFUSED;
        }
        uint64_t shown = s->format.frames;
        s->format = hdr;
        s->format.frames = shown;
    }
    s->refused = false;
    s->reported = false;

    if (hdr.frames > s->format.frames && hdr.frames - s->format.frames > 1) {
        DIAG_LIMITED_AS("renderThread", 'I', "dropped %" PRIu64, hdr.frames - s->format.frames - 1);
        statsFramesDropped(hdr.frames - s->format.frames - 1);
    }
    s->format.frames = hdr.frames;
    s->format.stride = hdr.stride;

    ops.present(ops.ctx, hdr, reinterpret_cast<const uint8_t*>(live) + PLORAT_HEADER_SIZE);
    storeClientFrame(live, hdr.frames);
    s->startup = false;
    return PASS_SHOWN;
}
