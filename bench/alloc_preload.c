/* Counts every heap allocation of a whole process (LD_PRELOAD) and, at exit, writes the count to the
   file named by PLORAT_ALLOC_COUNT_FILE. */
#include <stdio.h>
#include <stdlib.h>
#include <stdatomic.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);

static atomic_ulong count;

void* malloc(size_t n) { atomic_fetch_add_explicit(&count, 1, memory_order_relaxed); return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { atomic_fetch_add_explicit(&count, 1, memory_order_relaxed); return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { atomic_fetch_add_explicit(&count, 1, memory_order_relaxed); return __libc_realloc(p, n); }

__attribute__((destructor)) static void report(void)
{
    const char* path = getenv("PLORAT_ALLOC_COUNT_FILE");
    if (!path)
        return;
    FILE* f = fopen(path, "w");
    if (f) {
        fprintf(f, "%lu\n", (unsigned long)atomic_load(&count));
        fclose(f);
    }
}
