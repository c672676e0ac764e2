/*
 * Bumps a thread-local counter in each allocating wrapper, then forwards to glibc's __libc_
 * functions, so the wrappers never call themselves. A failed call counts too, free does not, and
 * callers subtract two readings.
 */
#include "alloc_count.h"

#include <cstddef>
#include <new>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

static thread_local uint64_t tCount;

uint64_t allocationsOnThisThread()
{
    return tCount;
}

extern "C" void* malloc(size_t n)
{
    ++tCount;
    return __libc_malloc(n);
}

extern "C" void* calloc(size_t a, size_t b)
{
    ++tCount;
    return __libc_calloc(a, b);
}

extern "C" void* realloc(void* p, size_t n)
{
    ++tCount;
    return __libc_realloc(p, n);
}

extern "C" void free(void* p)
{
    __libc_free(p);
}
