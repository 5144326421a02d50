// The heap's thresholds stay the operator's when GLIBC_TUNABLES sets them.
#include <gtest/gtest.h>

#include "core/heap.hpp"

using namespace tavrin;

// Only a malloc threshold counts: arena_max is a glibc.malloc setting too, yet gives false. The
// mmap threshold is found although it comes second in the colon-separated list.
TEST(Heap, TheOperatorsMallocThresholdsStand) {
    struct Case {
        const char* tunables;
        bool operators;
    } cases[] = {
        {"", false},
        {"glibc.pthread.rseq=0", false},
        {"glibc.malloc.arena_max=2", false},
        {"glibc.malloc.trim_threshold=1048576", true},
        {"glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=65536", true},
    };
    for (auto& c : cases) EXPECT_EQ(heap_tuned_by_operator(c.tunables), c.operators) << c.tunables;
}
