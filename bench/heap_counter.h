// Peak heap use of a stretch of code, counted by the benchmark binary's own
// malloc family (glibc only: the replacements forward to glibc's allocator
// and add up malloc_usable_size of the blocks taken and returned while
// counting). Elsewhere the counter reports available() == false.
#pragma once

#include <cstddef>

namespace thulcara::bench {

// Whether the malloc replacements are active in this build.
bool heapCounterAvailable();

// Starts counting from zero; blocks allocated before are not seen.
void startHeapCount();

// Stops counting and returns the largest number of bytes held at once since
// startHeapCount.
std::size_t stopHeapCount();

}  // namespace thulcara::bench
