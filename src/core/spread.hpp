// Even spreads of many things that would otherwise happen together: pings of
// sockets that connected in the same second, expiries of entries filled in
// the same second.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin {

// The k-th of a series of points in [0, width): k times the golden ratio's
// fractional part, modulo one. Successive points fall far apart and any run
// of them covers the range about evenly. `width` is capped at 2^32.
std::int64_t golden_point(std::uint64_t k, std::int64_t width);

// How long the k-th entry filled into a cache whose entries live `ttl` is
// kept: from three quarters of `ttl` to all of it, spread by golden_point.
// Entries filled together (every agent's at start-up) then expire and are
// read again over a quarter of the lifetime, not in one wave that returns
// every lifetime; no entry lives longer than `ttl`.
std::chrono::milliseconds staggered_lifetime(std::chrono::milliseconds ttl, std::uint64_t k);

}  // namespace tavrin
