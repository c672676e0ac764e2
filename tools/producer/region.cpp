// The producer's side of the shared region: opening and mapping the object, writing frames under the
// commit rule (data, then header fields, then the counter), and waiting for the viewer's
// acknowledgement.
#include "producer.h"
#include "shm.h"

#include "diag.h"
#include "frame.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// "/NAME" for shm_open, with the same rules as the viewer's --shm.
static bool objectPath(const char* name, std::string* path)
{
    std::string why;
    if (!name || !shmObjectPath(name, path, &why)) {
        DIAG('E', "bad shared-memory name \"%s\"", name ? name : "");
        return false;
    }
    return true;
}

bool producerOpen(ProducerRegion* r, const char* name)
{
    // Cleared first, so a failed open leaves a closed region. A region that is still open must be
    // closed before, or the address of its mapping is lost.
    r->base = nullptr;
    r->hdr = nullptr;
    r->data = nullptr;
    std::string path;
    if (!objectPath(name, &path))
        return false;

    // The usual mask would strip bits from 0666 (022 leaves 0644) and keep other users from
    // writing. The mask belongs to the whole process, so it is put back before any return.
    mode_t old = umask(0);
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT, 0666);
    int err = errno;
    umask(old);
    if (fd < 0) {
        DIAG('E', "failed to open shared memory %s: %d %s", path.c_str(), err, strerror(err));
        return false;
    }

    // A newly created object has size 0, so it is grown below and its bytes read as zero. An
    // object already large enough keeps its size and contents.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        DIAG('E', "failed to stat shared memory %s: %d %s", path.c_str(), err, strerror(err));
        close(fd);
        return false;
    }
    // Only a smaller object is grown: a larger one may be mapped whole by the VM, which a cut would
    // kill with SIGBUS.
    if ((uint64_t)st.st_size < PLORAT_REGION_SIZE && ftruncate(fd, PLORAT_REGION_SIZE) != 0) {
        err = errno;
        DIAG('E', "failed to size shared memory %s: %d %s", path.c_str(), err, strerror(err));
        close(fd);
        return false;
    }

    void* p = mmap(nullptr, PLORAT_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Taken before close, which may change errno; it has meaning only when mmap failed.
    err = errno;
    close(fd);  // the mapping keeps the object open
    if (p == MAP_FAILED) {
        DIAG('E', "failed to map shared memory %s: %d %s", path.c_str(), err, strerror(err));
        return false;
    }
    r->base = (uint8_t*)p;
    r->hdr = (PLORATHeader*)p;
    r->data = r->base + PLORAT_HEADER_SIZE;
    return true;
}

void producerClose(ProducerRegion* r)
{
    // The null test makes a second close harmless, and the cleared base makes later writes refuse.
    if (r->base)
        munmap(r->base, PLORAT_REGION_SIZE);
    r->base = nullptr;
    r->hdr = nullptr;
    r->data = nullptr;
}

bool producerRemove(const char* name)
{
    std::string path;
    if (!objectPath(name, &path))
        return false;
    // Only the name goes away: existing mappings keep working on the old object, while a later
    // producerOpen creates a fresh one.
    if (shm_unlink(path.c_str()) != 0) {
        int err = errno;
        DIAG('E', "failed to remove shared memory %s: %d %s", path.c_str(), err, strerror(err));
        return false;
    }
    return true;
}

FrameVerdict producerHeader(const ProducerFormat* f, PLORATHeader* h)
{
    memset(h, 0, sizeof *h);
    memcpy(h->magic, PLORAT_MAGIC, PLORAT_MAGIC_LEN);
    h->version = 1;
    h->frameType = f->frameType;
    h->compType = f->compType;
    h->width = f->width;
    h->height = f->height;
    h->stride = f->stride;
    // The header is filled in whatever the verdict, which lets producerWriteFrame print the
    // refused fields.
    return checkFrame(*h, 0, 0);
}

bool producerTypeEncoded(uint32_t frameType)
{
    return frameType == FRAME_TYPE_ARGB || frameType == FRAME_TYPE_RGB ||
           frameType == FRAME_TYPE_XOR;
}

// The producer's fields only: frames is published last, and clientFrame belongs to the viewer.
static void writeFields(PLORATHeader* live, const PLORATHeader* f)
{
    // Copied one by one because assigning the whole struct would also overwrite both counters in
    // the live header.
    memcpy(live->magic, f->magic, PLORAT_MAGIC_LEN);
    live->version = f->version;
    live->frameType = f->frameType;
    live->compType = f->compType;
    live->width = f->width;
    live->height = f->height;
    live->stride = f->stride;
    live->dataLen = f->dataLen;
}

static void writeData(ProducerRegion* r, const void* data, size_t len)
{
    // Data built in place needs no copy. memmove rather than memcpy allows a source that overlaps
    // the data area from another offset.
    if (len > 0 && data != r->data)
        memmove(r->data, data, len);
}

bool producerWriteFrame(ProducerRegion* r, const ProducerFormat* f, const void* data, size_t len,
                        uint64_t counter)
{
    PLORATHeader h;
    FrameVerdict v = producerHeader(f, &h);
    if (v != FRAME_OK) {
        DIAG('E', "refusing frame type %u encoding %u %ux%u stride %u: %s", h.frameType, h.compType,
             h.width, h.height, h.stride, frameVerdictText(v));
        return false;
    }
    // Both conditions count: YUV420P marked FRAME_COMP_BLACK_RLE is still plain data and must have
    // the exact length.
    bool encoded = h.compType == FRAME_COMP_BLACK_RLE && producerTypeEncoded(h.frameType);
    uint64_t want = frameBytesRead(h);
    // Encoded data has no single right length, so only the region's capacity limits it. Plain data
    // must match exactly: a short frame would leave the viewer reading bytes of an earlier one.
    if (encoded ? len > PLORAT_DATA_MAX : len != want) {
        DIAG('E', "refusing frame data of %zu bytes for type %u %ux%u stride %u (%s %llu)", len,
             h.frameType, h.width, h.height, h.stride, encoded ? "at most" : "needs",
             (unsigned long long)(encoded ? PLORAT_DATA_MAX : want));
        return false;
    }
    h.dataLen = (uint32_t)len;

    if (!r->base) {
        DIAG('E', "region is not open");
        return false;
    }
    // Everything that can refuse comes before this point, so a refused call leaves the previous
    // frame whole. The counter goes last: published earlier, it could announce a frame whose
    // pixels or format are still the old ones.
    writeData(r, data, len);
    writeFields(r->hdr, &h);
    publishFrames(r->hdr, counter);
    return true;
}

bool producerWriteRaw(ProducerRegion* r, const PLORATHeader* fields, const void* data, size_t len,
                      uint64_t counter)
{
    // The one check on the caller's values. It concerns len alone; fields->dataLen is written as
    // given and may differ from it.
    if (len > PLORAT_DATA_MAX) {
        DIAG('E', "raw frame data of %zu bytes exceeds the region's %zu", len, PLORAT_DATA_MAX);
        return false;
    }
    if (!r->base) {
        DIAG('E', "region is not open");
        return false;
    }
    writeData(r, data, len);
    writeFields(r->hdr, fields);
    publishFrames(r->hdr, counter);
    return true;
}

uint64_t producerClientFrame(const ProducerRegion* r)
{
    // The cast only serves atomic_ref, which is used here on a non-const type; nothing is stored
    // through it. The region must be open, as hdr is not tested.
    auto* p = const_cast<uint64_t*>(&r->hdr->clientFrame);
    return std::atomic_ref<uint64_t>(*p).load(std::memory_order_acquire);
}

static uint64_t nowMs()
{
    struct timespec ts;
    // The monotonic clock keeps deadlines right when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

bool producerWaitClient(const ProducerRegion* r, uint64_t counter, uint32_t timeoutMs,
                        const volatile sig_atomic_t* stop)
{
    uint64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // Tested before stop and the deadline, so a timeout of 0 still looks once, and an
        // acknowledgement already present wins. Only equality counts: waiting for 7 while
        // clientFrame stands at 8 runs into the time-out.
        if (producerClientFrame(r) == counter)
            return true;
        if ((stop && *stop) || nowMs() >= deadline)
            return false;
        struct timespec pause = {0, 200 * 1000};  // 200 us: the viewer acknowledges within a frame
        // A signal may cut the sleep short; the result can be ignored because the loop then tests
        // everything again, including a stop flag set by the handler.
        nanosleep(&pause, nullptr);
    }
}
