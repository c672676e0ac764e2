// Layout of the shared frame region: a 72-byte header followed by the frame data.
// Shared by the viewer and the frame producer; every field is little-endian at its natural alignment.
#pragma once

#include <cstddef>
#include <cstdint>

enum FrameType : uint32_t {
    FRAME_TYPE_INVALID = 0,
    FRAME_TYPE_ARGB = 1,     // 4 bytes a pixel, B G R A in memory
    FRAME_TYPE_RGB = 2,      // 3 bytes a pixel, R G B
    FRAME_TYPE_YUV420P = 3,  // Y plane, then U, then V at half width and height
    FRAME_TYPE_ARGB10 = 4,   // 4 bytes a pixel, 2:10:10:10
    FRAME_TYPE_XOR = 5,      // R G B, combined by exclusive or with the picture on screen
    FRAME_TYPE_MAX = 6
};

enum FrameComp : uint32_t {
    FRAME_COMP_NONE = 0,
    FRAME_COMP_BLACK_RLE = 1,  // runs of all-zero 3-byte groups replaced by RLEHeader markers
    FRAME_COMP_MAX = 2
};

struct PLORATHeader {
    char magic[17];         // "[[PLORATHeader]]" and a NUL
    uint8_t pad0[3];
    uint32_t version;       // 1
    uint32_t frameType;     // FrameType
    uint32_t compType;      // FrameComp
    uint32_t width;
    uint32_t height;
    uint32_t stride;        // pixels from one row's start to the next
    uint32_t pad1;
    uint64_t frames;        // producer's frame counter; changes last
    uint64_t clientFrame;   // written by the viewer only: counter of the last frame shown
    uint32_t dataLen;       // written by the producer, never read by the viewer
    uint32_t pad2;
};

static_assert(sizeof(PLORATHeader) == 72, "header is 72 bytes");
static_assert(offsetof(PLORATHeader, version) == 20);
static_assert(offsetof(PLORATHeader, stride) == 40);
static_assert(offsetof(PLORATHeader, frames) == 48);
static_assert(offsetof(PLORATHeader, clientFrame) == 56);
static_assert(offsetof(PLORATHeader, dataLen) == 64);

#pragma pack(push, 1)
struct RLEHeader {
    uint8_t magic[3];   // all zero
    uint16_t length;    // groups in the run, little-endian, unaligned
};
#pragma pack(pop)
static_assert(sizeof(RLEHeader) == 5, "run marker is 5 bytes");

inline constexpr char PLORAT_MAGIC[17] = "[[PLORATHeader]]";  // 16 characters and the NUL
inline constexpr size_t PLORAT_MAGIC_LEN = 17;
inline constexpr size_t PLORAT_REGION_SIZE = 16 * 1024 * 1024;
inline constexpr size_t PLORAT_HEADER_SIZE = sizeof(PLORATHeader);
inline constexpr size_t PLORAT_DATA_MAX = PLORAT_REGION_SIZE - PLORAT_HEADER_SIZE;  // 16,777,144
inline constexpr char PLORAT_DEFAULT_SHM[] = "ivshmem";
