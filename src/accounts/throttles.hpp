// Bounds on the account requests that cost us something per request (a
// stored row and a queued mail, a bcrypt check) or that guess passwords.
// Per process and in memory: a restart forgets them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/rate_limit.hpp"

namespace tavrin::accounts {

struct ThrottleLimits {
    std::chrono::seconds window{15 * 60};
    std::size_t forgot_per_address = 3;
    std::size_t forgot_per_client = 30;
    std::size_t provision_per_address = 3;
    std::size_t provision_per_client = 30;
    // Failed sign-ins only.
    std::size_t login_failures_per_address = 10;  // per address and client address
    std::size_t login_failures_per_client = 100;
};

// From the settings of the same names (see the README); 0 turns one off.
ThrottleLimits throttle_limits_from_env();

struct Throttles {
    explicit Throttles(const ThrottleLimits& l);

    RateLimiter forgot_by_address, forgot_by_client;
    RateLimiter provision_by_address, provision_by_client;
    RateLimiter login_by_pair, login_by_client;

    // The key of an (address, client address) pair.
    static std::string pair_key(std::string_view email, std::string_view client);
};

}  // namespace tavrin::accounts
