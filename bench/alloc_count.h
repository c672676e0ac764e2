// Counting the heap allocations a piece of code makes: the benchmark executables that include
// alloc_count.cpp interpose malloc and friends and count the calls made on the current thread.
#pragma once

#include <cstdint>

// Allocations (malloc, calloc, realloc, operator new) made so far by the calling thread.
uint64_t allocationsOnThisThread();
