// The frame stream: captures the framebuffer row by row, notices what changed, and writes either
// whole frames (RGB, ARGB) or XOR deltas with black-run encoding that keep the viewer's picture in
// step with the screen.
#include "guest.h"

#include "diag.h"
#include "frame.h"

#include <cstdlib>
#include <cstring>

static size_t rawRow(const Stream* s)
{
    return (size_t)s->g.width * s->g.bytesPerPixel;
}

static size_t rgbRow(const Stream* s)
{
    return (size_t)s->g.width * 3;
}

static size_t rgbSize(const Stream* s)
{
    return rgbRow(s) * s->g.height;
}

bool streamStart(Stream* s, const StreamOptions& o, ProducerRegion* r, const FbGeometry& g)
{
    *s = Stream{};
    s->o = o;
    s->r = r;
    s->g = g;
    if (o.frameType != FRAME_TYPE_RGB && o.frameType != FRAME_TYPE_ARGB &&
        o.frameType != FRAME_TYPE_XOR) {
        DIAG('E', "frame type %u is not one this program writes (rgb, argb or xor)", o.frameType);
        return false;
    }
    ProducerFormat f = {o.frameType, FRAME_COMP_NONE, g.width, g.height, g.width};
    PLORATHeader h;
    FrameVerdict v = producerHeader(&f, &h);
    // An XOR frame is black-run encoded; at worst every other group is a lone zero group, so that
    // two groups take 3 + 5 bytes. A picture whose worst case does not fit is refused here rather
    // than found out at the first busy frame.
    uint64_t groups = (uint64_t)g.width * g.height;
    if (v == FRAME_OK && o.frameType == FRAME_TYPE_XOR && (groups + 1) / 2 * 8 > PLORAT_DATA_MAX)
        v = FRAME_TOO_LARGE;
    if (v != FRAME_OK) {
        DIAG('E', "a %ux%u picture cannot go into the region as frame type %u: %s", g.width,
             g.height, o.frameType, frameVerdictText(v));
        return false;
    }

    s->raw = (uint8_t*)calloc(g.height, rawRow(s));
    s->dirty = (bool*)calloc(g.height, sizeof(bool));
    bool ok = s->raw && s->dirty;
    if (ok && o.frameType == FRAME_TYPE_XOR) {
        s->cur = (uint8_t*)calloc(1, rgbSize(s));
        s->shown = (uint8_t*)calloc(1, rgbSize(s));
        s->delta = (uint8_t*)calloc(1, rgbSize(s));
        ok = s->cur && s->shown && s->delta;
    }
    if (!ok) {
        DIAG('E', "out of memory for a %ux%u picture", g.width, g.height);
        streamStop(s);
        return false;
    }
    // Nothing has been captured yet: every row is to be sent.
    for (uint32_t y = 0; y < g.height; y++)
        s->dirty[y] = true;
    return true;
}

void streamStop(Stream* s)
{
    free(s->raw);
    free(s->dirty);
    free(s->cur);
    free(s->shown);
    free(s->delta);
    s->raw = s->cur = s->shown = s->delta = nullptr;
    s->dirty = nullptr;
}

// Copies the rows in [first, last] of the framebuffer picture that differ from the last capture and
// marks them dirty; XOR streams convert them into `cur` too. True when any row changed. The rows
// outside keep their last capture, so that a later pass over them finds what changed there.
static bool capture(Stream* s, const uint8_t* fb, uint32_t first, uint32_t last)
{
    const FbGeometry& g = s->g;
    const size_t row = rawRow(s);
    bool changed = false;
    for (uint32_t y = first; y <= last && y < g.height; y++) {
        const uint8_t* src = fb + g.offset + (size_t)y * g.lineLength;
        uint8_t* keep = s->raw + (size_t)y * row;
        if (memcmp(src, keep, row) == 0)
            continue;
        memcpy(keep, src, row);
        s->dirty[y] = true;
        changed = true;
        if (s->cur) {
            FbGeometry packed = g;
            packed.lineLength = (uint32_t)row;
            fbConvertRows(packed, keep, 1, false, s->cur + (size_t)y * rgbRow(s));
        }
    }
    return changed;
}

bool streamProbe(const Stream* s, const uint8_t* fb, uint32_t step)
{
    const FbGeometry& g = s->g;
    const size_t row = rawRow(s);
    if (step < 2)
        step = 1;
    for (uint32_t y = step - 1;; y += step) {
        if (y >= g.height)
            y = g.height - 1;
        if (memcmp(fb + g.offset + (size_t)y * g.lineLength, s->raw + (size_t)y * row, row) != 0)
            return true;
        if (y == g.height - 1)
            return false;
    }
}

// The counter for a plain frame: one past the last, but never the one the viewer showed last, which
// it would not take for a new frame (a run before this one may have ended there).
static uint64_t nextCounter(const Stream* s)
{
    uint64_t c = s->counter + 1;
    if (c == producerClientFrame(s->r))
        c++;
    return c;
}

static bool publish(Stream* s, uint32_t compType, size_t len, uint64_t counter, StreamFrame kind)
{
    ProducerFormat f = {s->o.frameType, compType, s->g.width, s->g.height, s->g.width};
    if (!producerWriteFrame(s->r, &f, s->r->data, len, counter))
        return false;
    s->counter = counter;
    s->pending = true;
    s->pendingLate = false;
    s->pendingKind = kind;
    s->stats.frames++;
    s->stats.bytes += len;
    if (kind == STREAM_KEY)
        s->stats.keys++;
    return true;
}

// RGB and ARGB: the region's data keeps the last whole picture, so only the rows that changed are
// converted into it before the header and the counter are written again.
static StreamFrame passPlain(Stream* s, const uint8_t* fb, uint32_t first, uint32_t last)
{
    if (s->pending) {
        s->synced = producerClientFrame(s->r) == s->counter;
        if (!s->synced)
            s->stats.unconfirmed++;
        s->pending = false;
    }
    if (!capture(s, fb, first, last) && s->written)
        return STREAM_NOTHING;

    bool argb = s->o.frameType == FRAME_TYPE_ARGB;
    const size_t out = (size_t)s->g.width * (argb ? 4 : 3);
    FbGeometry packed = s->g;
    packed.lineLength = (uint32_t)rawRow(s);
    for (uint32_t y = 0; y < s->g.height; y++) {
        if (!s->dirty[y])
            continue;
        fbConvertRows(packed, s->raw + (size_t)y * rawRow(s), 1, argb, s->r->data + y * out);
        s->dirty[y] = false;
    }
    if (!publish(s, FRAME_COMP_NONE, out * s->g.height, nextCounter(s), STREAM_PLAIN))
        return STREAM_FAILED;
    s->written = true;
    return STREAM_PLAIN;
}

// Encodes an XOR frame straight into the region's data: rows [first, last] of `src` go through
// the black-run encoder; the rows around them are known to be all zero and become run markers
// without being read. The rows hold whole groups (3 bytes a pixel), so the parts join exactly.
static bool encodeRows(Stream* s, const uint8_t* src, uint32_t first, uint32_t last, size_t* len)
{
    const size_t row = rgbRow(s);
    const uint64_t perRow = s->g.width;
    uint8_t* dst = s->r->data;
    size_t pos = 0, mid = 0;
    bool ok = producerPutRuns(dst, PLORAT_DATA_MAX, &pos, first * perRow);
    if (ok && first <= last)
        ok = producerEncodeRuns(src + first * row, (size_t)(last - first + 1) * row, dst + pos,
                                PLORAT_DATA_MAX - pos, &mid);
    pos += mid;
    if (ok) {
        uint32_t after = first <= last ? last + 1 : first;
        ok = producerPutRuns(dst, PLORAT_DATA_MAX, &pos, (uint64_t)(s->g.height - after) * perRow);
    }
    if (!ok) {
        DIAG('E', "encoded XOR frame of %ux%u does not fit the region", s->g.width, s->g.height);
        return false;
    }
    *len = pos;
    return true;
}

// What the viewer's answer to the frame written last says about its picture. A frame that was not
// shown by the time of the pass after it stays pending: a viewer that comes later and shows it
// still brings the stream back in step.
static void learnXor(Stream* s)
{
    if (!s->pending)
        return;
    if (producerClientFrame(s->r) != s->counter) {
        // Not shown yet, perhaps never, perhaps in part: the viewer's picture is unknown.
        if (!s->pendingLate)
            s->stats.unconfirmed++;
        s->pendingLate = true;
        s->synced = false;
        return;
    }
    s->pending = false;
    switch (s->pendingKind) {
    case STREAM_KEY:
        memcpy(s->shown, s->cur, rgbSize(s));
        for (uint32_t y = 0; y < s->g.height; y++)
            s->dirty[y] = false;
        s->synced = true;
        break;
    case STREAM_DELTA:
        for (uint32_t y = 0; y < s->g.height; y++) {
            if (!s->dirty[y])
                continue;
            memcpy(s->shown + y * rgbRow(s), s->cur + y * rgbRow(s), rgbRow(s));
            s->dirty[y] = false;
        }
        break;
    default:
        break;  // a lead-in changes nothing on screen; the picture stays unknown
    }
}

// Which XOR frame the pass writes: from what the region holds, whether the viewer is known to show
// `shown`, whether the picture changed in this pass and which counter the viewer shows.
static StreamFrame nextXor(const Stream* s, bool changed, uint64_t shows, uint64_t nowMs)
{
    bool key;
    if (!s->synced)
        // A key frame makes the picture known again; one already in the region for the picture as
        // it is serves any viewer that comes, so it is not written again.
        key = s->region != XOR_REGION_KEY;
    else if (shows == 1)
        // The viewer shows key frame 1 and would not take another counter 1 for new: deltas go on.
        key = false;
    else
        key = (s->region == XOR_REGION_DELTA && !changed && nowMs - s->changedAt >= s->o.settleMs) ||
              (changed && nowMs - s->keyAt >= s->o.refreshMs);
    if (key)
        // The viewer showed a counter 1 and not the frame after it: a key frame with counter 1 would
        // not count as new, so a lead-in goes first, once.
        return shows == 1 && s->region != XOR_REGION_LEAD_IN ? STREAM_LEAD_IN : STREAM_KEY;
    return changed && s->synced ? STREAM_DELTA : STREAM_NOTHING;
}

// The change from the viewer's picture, in the dirty rows only, encoded into the region; the buffer
// is all zero elsewhere and is made so again once the frame is encoded.
static bool encodeDelta(Stream* s, size_t* len)
{
    const size_t row = rgbRow(s);
    uint32_t first = s->g.height, last = 0;
    for (uint32_t y = 0; y < s->g.height; y++) {
        if (!s->dirty[y])
            continue;
        if (first == s->g.height)
            first = y;
        last = y;
        const uint8_t* a = s->cur + y * row;
        const uint8_t* b = s->shown + y * row;
        uint8_t* d = s->delta + y * row;
        for (size_t i = 0; i < row; i++)
            d[i] = a[i] ^ b[i];
    }
    bool ok = encodeRows(s, s->delta, first, last, len);
    for (uint32_t y = first; y <= last && y < s->g.height; y++)
        memset(s->delta + y * row, 0, row);
    return ok;
}

static StreamFrame passXor(Stream* s, const uint8_t* fb, uint64_t nowMs, uint32_t from, uint32_t to)
{
    learnXor(s);
    bool changed = capture(s, fb, from, to);
    if (changed) {
        s->changedAt = nowMs;
        if (s->region == XOR_REGION_KEY)
            s->region = XOR_REGION_OTHER;
    }

    size_t len = 0;
    switch (StreamFrame next = nextXor(s, changed, producerClientFrame(s->r), nowMs)) {
    case STREAM_LEAD_IN:
        // An all-zero change with counter 2; it leaves any picture as it is. Whether or not it is
        // shown, the key frame follows at the next pass.
        if (!encodeRows(s, s->delta, s->g.height, 0, &len) || !publish(s, FRAME_COMP_BLACK_RLE, len, 2, next))
            return STREAM_FAILED;
        s->region = XOR_REGION_LEAD_IN;
        return next;
    case STREAM_KEY:
        // Counter 1: the viewer clears its picture and takes this one whole.
        if (!encodeRows(s, s->cur, 0, s->g.height - 1, &len) || !publish(s, FRAME_COMP_BLACK_RLE, len, 1, next))
            return STREAM_FAILED;
        s->region = XOR_REGION_KEY;
        s->keyAt = nowMs;
        return next;
    case STREAM_DELTA:
        if (!encodeDelta(s, &len) || !publish(s, FRAME_COMP_BLACK_RLE, len, s->counter + 1, next))
            return STREAM_FAILED;
        s->region = XOR_REGION_DELTA;
        return next;
    default:
        return STREAM_NOTHING;
    }
}

static StreamFrame passRows(Stream* s, const uint8_t* fb, uint64_t nowMs, uint32_t first, uint32_t last)
{
    if (s->o.frameType == FRAME_TYPE_XOR)
        return passXor(s, fb, nowMs, first, last);
    return passPlain(s, fb, first, last);
}

StreamFrame streamPass(Stream* s, const uint8_t* fb, uint64_t nowMs)
{
    StreamFrame kind = passRows(s, fb, nowMs, 0, s->g.height - 1);
    if (kind != STREAM_FAILED)
        s->captured = true;
    return kind;
}

StreamFrame streamPassAround(Stream* s, const uint8_t* fb, uint64_t nowMs, uint32_t first, uint32_t last,
                             uint32_t step)
{
    const FbGeometry& g = s->g;
    const size_t row = rawRow(s);
    if (step < 2)
        step = 1;
    bool elsewhere = !s->captured || first > last || last >= g.height;
    for (uint32_t y = step - 1; !elsewhere && y < g.height + step - 1; y += step) {
        uint32_t r = y < g.height ? y : g.height - 1;
        if ((r < first || r > last) && memcmp(fb + g.offset + (size_t)r * g.lineLength, s->raw + (size_t)r * row, row) != 0)
            elsewhere = true;
    }
    if (!elsewhere) {
        StreamFrame kind = passRows(s, fb, nowMs, first, last);
        if (kind != STREAM_NOTHING)
            return kind;
    }
    return streamPass(s, fb, nowMs);
}
