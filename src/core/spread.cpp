/*
 * Spaces numbered items over a range with integer arithmetic, and uses that to shorten cache
 * lifetimes.
 */
#include "core/spread.hpp"

#include <algorithm>

namespace tavrin {

std::int64_t golden_point(std::uint64_t k, std::int64_t width) {
    if (width <= 0) return 0;
    // The top 32 bits of the fraction scale the width.
    const std::uint64_t fraction = (k * 0x9E3779B97F4A7C15ull) >> 32;
    // Both factors stay below 2^32, so their product fits 64 bits.
    const auto w = std::min<std::uint64_t>(static_cast<std::uint64_t>(width), 0xFFFFFFFFull);
    return static_cast<std::int64_t>((fraction * w) >> 32);
}

std::chrono::milliseconds staggered_lifetime(std::chrono::milliseconds ttl, std::uint64_t k) {
    // With a ttl of 60000 ms, k = 0 keeps 60000 and k = 1 gives 60000 - 9270 = 50730.
    return ttl - std::chrono::milliseconds(golden_point(k, ttl.count() / 4));
}

}  // namespace tavrin
