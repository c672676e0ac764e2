// A region's worth of private memory between two inaccessible pages, for tests and fuzz targets that
// run the viewer's checks and decoders on it: a read or write past either end faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

struct GuardedRegion {
    void* mapping = nullptr;  // the whole mapping, guards included
    uint8_t* bytes = nullptr; // `size` usable bytes
    size_t size = 0;
};

// Maps `size` bytes (a multiple of the page size) between two guard pages. False when it cannot.
inline bool guardedRegionMap(GuardedRegion* r, size_t size)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    if (mprotect((uint8_t*)p + page, size, PROT_READ | PROT_WRITE) != 0) {
        munmap(p, size + 2 * page);
        return false;
    }
    r->mapping = p;
    r->bytes = (uint8_t*)p + page;
    r->size = size;
    return true;
}

inline void guardedRegionUnmap(GuardedRegion* r)
{
    if (r->mapping)
        munmap(r->mapping, r->size + 2 * (size_t)sysconf(_SC_PAGESIZE));
    *r = GuardedRegion{};
}
