// The guest's producer: runs inside a Linux guest, finds the ivshmem device, maps its shared memory
// and what the guest's display shows (the KMS scanout, or the framebuffer device), and writes its
// pixels as frames by the producer's rules (tools/producer). Every function reports its own failure with one diagnostic line, except where a
// comment says otherwise. One thread.
#pragma once

#include "producer.h"

#include <cstddef>
#include <cstdint>
#include <string>

// ---- The ivshmem device --------------------------------------------------------------------

inline constexpr uint32_t IVSHMEM_VENDOR = 0x1af4;
inline constexpr uint32_t IVSHMEM_DEVICE = 0x1110;

// Looks through `devicesDir` (normally /sys/bus/pci/devices) for the first device, in name order,
// whose vendor and device files read 0x1af4 and 0x1110, and gives the path of its resource2 file,
// the device's shared memory. False when there is none.
bool guestFindDevice(const char* devicesDir, std::string* resource);
// The same look without a diagnostic line, for waiting until the device appears.
bool guestDevicePresent(const char* devicesDir, std::string* resource);

// Maps the first 16 MiB of a device's shared memory (its resource2 file) read-write and shared,
// after switching the device's memory decoding on through its "enable" file when that reads 0.
// False when the file cannot be opened, is smaller than 16 MiB, or cannot be mapped.
bool guestMapRegion(const char* resource, ProducerRegion* r);

// ---- The framebuffer -----------------------------------------------------------------------

// The visible picture of a framebuffer as this program reads it: `width` x `height` pixels of
// `bytesPerPixel` (3 or 4) bytes, rows `lineLength` bytes apart from `offset` on, each colour
// channel one whole byte at the given index inside a pixel.
struct FbGeometry {
    uint32_t width, height;
    uint32_t bytesPerPixel;
    uint32_t lineLength;
    size_t offset;             // first byte of the visible picture in the mapping
    uint32_t red, green, blue;  // byte index of each channel within a pixel
};

// What the driver says about the screen, in the kernel's terms (fb_var_screeninfo and
// fb_fix_screeninfo), reduced to the fields read here.
struct FbInfo {
    uint32_t xres, yres, xoffset, yoffset;
    uint32_t bitsPerPixel;
    uint32_t redOffset, redLength, greenOffset, greenLength, blueOffset, blueLength;
    uint32_t lineLength;
    uint64_t memLength;  // bytes of framebuffer memory that can be mapped
};

// Checks the driver's description: 24 or 32 bits a pixel, 8-bit channels on byte boundaries in
// distinct bytes, a line at least a row of pixels long, and the visible picture inside `memLength`.
bool fbGeometryFrom(const FbInfo& info, FbGeometry* g);

struct Framebuffer {
    int fd;           // -1 while closed
    uint8_t* mem;     // the mapping, info.memLength bytes
    size_t memLength;
    FbGeometry g;
};

// Opens the framebuffer device, reads and checks its geometry and maps its memory read-only.
bool fbOpen(Framebuffer* fb, const char* path);
// Reads the geometry again (the console may pan or the mode change). True with *changed set when
// the picture's size, depth or channel order differ from before (the offset may change freely).
bool fbRefresh(Framebuffer* fb, bool* changed);
void fbClose(Framebuffer* fb);

// Converts `rows` rows from the framebuffer picture at `src` (rows g.lineLength apart) into rows of
// packed pixels at `dst`: R, G, B (3 bytes) when `argb` is false, else B, G, R, 255 (4 bytes, the
// ARGB frame's memory order).
void fbConvertRows(const FbGeometry& g, const uint8_t* src, uint32_t rows, bool argb, uint8_t* dst);

// ---- The KMS scanout ------------------------------------------------------------------------

// What the DRM driver says about the picture a CRTC scans out: the framebuffer object (GETFB2)
// and the CRTC's mode and position in it (GETCRTC), reduced to the fields read here.
struct KmsFbInfo {
    uint32_t fbWidth, fbHeight;   // the framebuffer object's size in pixels
    uint32_t pixelFormat;         // DRM fourcc
    bool hasModifier;             // DRM_MODE_FB_MODIFIERS set
    uint64_t modifier;            // of plane 0, when hasModifier
    uint32_t pitch, offset;       // of plane 0
    uint32_t x, y;                // the CRTC's position in the framebuffer
    uint32_t modeWidth, modeHeight;  // the CRTC's mode: what the screen shows
};

// Checks the description: a linear layout, a format this program reads (XR24, AR24, XB24, AB24,
// RX24, BX24, RA24, BA24, RG24, BG24; others refused), the shown picture inside the framebuffer
// object, a pitch at least a row long. Gives the picture's geometry in the mapping of plane 0 and
// in *mapLength the bytes to map (the end of the picture's last row).
bool kmsGeometryFrom(const KmsFbInfo& info, FbGeometry* g, size_t* mapLength);

// One DRM device's scanout, read through a dumb-buffer mapping of the framebuffer that its first
// active CRTC shows. The device is opened without becoming its master (master dropped at once), so
// that a compositor or an X server started later can take it.
struct KmsScanout {
    int fd;            // -1 while closed
    uint32_t crtcId;   // the CRTC read; 0 until one is found active
    uint32_t fbId;     // the framebuffer mapped; 0 while there is none
    uint32_t refused;  // a framebuffer found unreadable (reported once); 0: none
    KmsFbInfo info;    // of fbId, with the CRTC's mode and position when it was mapped
    uint8_t* mem;      // the mapping, memLength bytes; nullptr while there is none
    size_t memLength;
    FbGeometry g;
};

// Opens the device and maps the framebuffer of its first CRTC with a framebuffer attached. False
// when the device cannot be opened or read, or shows no picture this program can read (reported).
bool kmsOpen(KmsScanout* k, const char* path);
// Asks the CRTC for its framebuffer again. When it is another one (a page flip, a new mode), the old
// mapping goes and the new framebuffer is mapped; *changed is set when the picture's size, depth or
// channel order differ from before. False when the new framebuffer cannot be read (reported once
// until one can); the last mapping is then released and k->mem is nullptr.
bool kmsRefresh(KmsScanout* k, bool* changed);
void kmsClose(KmsScanout* k);

// ---- The picture source ----------------------------------------------------------------------

// Where the producer reads the screen: the KMS scanout when a DRM device is there, else the
// framebuffer device.
struct Capture {
    bool kms;
    KmsScanout scanout;
    Framebuffer fb;
    const uint8_t* mem;  // the picture's mapping (read with g.offset, g.lineLength); may be nullptr
    FbGeometry g;        // while the scanout shows nothing readable
};

// Opens the DRM device `card` when it exists (nullptr: never), else the framebuffer device `fbPath`.
bool captureOpen(Capture* c, const char* card, const char* fbPath);
// Follows the source's changes (see fbRefresh, kmsRefresh). *changed: the geometry differs. A false
// result of the framebuffer ends the run; the scanout's is held over (c->mem nullptr) and true.
bool captureRefresh(Capture* c, bool* changed);
void captureClose(Capture* c);

// ---- The frame stream ----------------------------------------------------------------------

// What a pass wrote.
enum StreamFrame {
    STREAM_NOTHING,   // the picture had not changed: no frame
    STREAM_PLAIN,     // a whole RGB or ARGB frame
    STREAM_DELTA,     // an XOR frame carrying the change since the viewer's picture
    STREAM_KEY,       // an XOR frame with counter 1: the whole picture over a cleared window
    STREAM_LEAD_IN,   // an all-zero XOR frame with counter 2, so that the next key counts as new
    STREAM_FAILED,    // nothing could be written (reported)
};

// What an XOR stream's region holds, by the frame written last. A lead-in is always followed by a key
// frame, and a delta only goes out once a key frame was seen shown, so this one state stands for
// "a lead-in went out since the last key frame" and "the last frame was a delta" as well.
enum XorRegion {
    XOR_REGION_OTHER,     // nothing yet, or a key frame of a picture that has changed since
    XOR_REGION_LEAD_IN,   // a lead-in, the key frame still to follow
    XOR_REGION_KEY,       // a key frame of the picture as it is now: any viewer that comes is served
    XOR_REGION_DELTA,     // a delta
};

struct StreamOptions {
    uint32_t frameType;   // FRAME_TYPE_RGB, FRAME_TYPE_ARGB or FRAME_TYPE_XOR
    uint32_t settleMs;    // XOR: a key frame once the picture has been still this long after deltas
    uint32_t refreshMs;   // XOR: a key frame at the latest this long after the last one
};

struct StreamStats {
    uint64_t frames;      // frames written, of every kind
    uint64_t keys;        // of which key frames
    uint64_t bytes;       // frame data bytes written (dataLen)
    uint64_t unconfirmed; // frames the viewer had not shown when the next pass began
};

// One run of frames from one framebuffer picture into one region.
struct Stream {
    StreamOptions o;
    ProducerRegion* r;
    FbGeometry g;
    uint8_t* raw;       // the framebuffer picture as last captured, rows packed (width * bpp)
    uint8_t* cur;       // XOR: the picture as R, G, B
    uint8_t* shown;     // XOR: the picture the viewer shows once it shows the pending frame
    uint8_t* delta;     // XOR: the change, all zero outside the rows being sent
    bool* dirty;        // rows changed since the viewer's picture (XOR) or the region's data (plain)
    uint64_t counter;   // counter of the last frame written; 0 before the first
    bool pending;       // a frame was written and its acknowledgement not yet seen
    StreamFrame pendingKind;
    bool pendingLate;   // the pending frame was found not shown at a pass after it
    bool synced;        // the viewer is known to show `shown` (XOR) or the region's picture (plain)
    bool written;       // the region's data holds a whole picture of this stream (plain)
    bool captured;      // a whole pass has captured the picture
    XorRegion region;   // XOR: what the frame written last left in the region
    uint64_t changedAt; // when the picture last changed
    uint64_t keyAt;     // when the last key frame went out
    StreamStats stats;
};

// Prepares a stream for pictures of geometry `g` into region `r`. False when the frames would not
// fit the region or memory runs out.
bool streamStart(Stream* s, const StreamOptions& o, ProducerRegion* r, const FbGeometry& g);
void streamStop(Stream* s);

// One pass at `nowMs` (a monotonic clock in milliseconds): learns from the region whether the viewer
// showed the frame written last, captures the picture at `fb` (the framebuffer mapping, read with
// g.offset and g.lineLength) and writes at most one frame, whose kind it returns. The caller waits
// for the viewer between passes (producerWaitClient on s->counter). XOR frames keep the viewer's
// picture in step: a delta only goes out while the viewer is known to show the picture it applies
// to; otherwise, and after a still spell, a key frame.
StreamFrame streamPass(Stream* s, const uint8_t* fb, uint64_t nowMs);

// A pass for a change expected in rows [first, last], such as the lines around a console's cursor
// after a character was echoed: when none of the probe's rows outside them (every `step`th row, as
// streamProbe reads them) differs from the last capture, compares and captures rows [first, last]
// only and writes a frame of them as streamPass does; otherwise, and when nothing changed in those
// rows, a whole pass. The rows outside keep their last capture: a change there that the probe's
// rows do not show is found by the next whole pass. Returns what was written.
StreamFrame streamPassAround(Stream* s, const uint8_t* fb, uint64_t nowMs, uint32_t first, uint32_t last,
                             uint32_t step);

// A cheap look ahead of a pass: compares every `step`th row of the picture at `fb` (rows step - 1,
// 2 * step - 1, ..., and the last row) with the last capture and tells whether any differs. Reads
// only those rows and writes nothing; a pass finds every change, this finds most of them at a
// fraction of the cost. With step 16 on a console of 16-pixel cells it reads the row of the cursor's
// underline in every line of text, which every typed or erased character moves. A step of 0 or 1
// reads every row.
bool streamProbe(const Stream* s, const uint8_t* fb, uint32_t step);
