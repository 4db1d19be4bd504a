/*
 * Replaces the C allocation functions with versions that forward to glibc and, between
 * startHeapCount and stopHeapCount, keep a running total of held bytes and its highest value. The
 * hooks allocate nothing themselves, so they cannot recurse. Without glibc, or under
 * AddressSanitizer, stubs report the counter as unavailable.
 */
#include "bench/heap_counter.h"

#include <cstddef>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Benchmark binaries run single-threaded while counting.
bool counting = false;
long long held = 0;
long long peak = 0;

void taken(void* block) {
    if (counting && block != nullptr) {
        held += static_cast<long long>(malloc_usable_size(block));
        if (held > peak) peak = held;
    }
}

// Must run before the block is released, as its size is read from the live block.
void returned(void* block) {
    if (counting && block != nullptr) held -= static_cast<long long>(malloc_usable_size(block));
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    void* block = __libc_malloc(size);
    taken(block);
    return block;
}

void* calloc(std::size_t count, std::size_t size) {
    void* block = __libc_calloc(count, size);
    taken(block);
    return block;
}

void* realloc(void* block, std::size_t size) {
    returned(block);
    void* moved = __libc_realloc(block, size);
    // A failed realloc leaves the old block allocated, so its size is added back; a null result
    // for size 0 adds nothing.
    taken(moved != nullptr ? moved : (size == 0 ? nullptr : block));
    return moved;
}

void free(void* block) {
    returned(block);
    __libc_free(block);
}

}  // extern "C"

namespace thulcara::bench {

bool heapCounterAvailable() { return true; }

void startHeapCount() {
    held = 0;
    peak = 0;
    counting = true;
}

std::size_t stopHeapCount() {
    counting = false;
    return static_cast<std::size_t>(peak < 0 ? 0 : peak);
}

}  // namespace thulcara::bench

#else

namespace thulcara::bench {
bool heapCounterAvailable() { return false; }
void startHeapCount() {}
std::size_t stopHeapCount() { return 0; }
}  // namespace thulcara::bench

#endif
