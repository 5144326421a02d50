#include "core/heap.hpp"

#include <malloc.h>

#include <cstdlib>

#include "core/log.hpp"

namespace tavrin {

namespace {

// Blocks below this come from the heap, not from a mapping of their own;
// the largest messages (a screenshot of several MiB, a request body held in
// memory) stay above or near it only rarely.
constexpr int kMmapThreshold = 32 * 1024 * 1024;
// Free memory at the top of a heap beyond this goes back to the system.
constexpr int kTrimThreshold = 64 * 1024 * 1024;

}  // namespace

bool heap_tuned_by_operator(std::string_view glibc_tunables) {
    return glibc_tunables.find("glibc.malloc.trim_threshold") != std::string_view::npos ||
           glibc_tunables.find("glibc.malloc.mmap_threshold") != std::string_view::npos;
}

void keep_freed_heap() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && heap_tuned_by_operator(tunables)) return;
    // Refused by an allocator that replaces glibc's (the sanitizers', or one
    // preloaded by the operator): it then keeps its own ways, which may be
    // slower, never wrong.
    if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 ||
        mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1)
        log::info("heap: the allocator keeps its own thresholds");
}

}  // namespace tavrin
