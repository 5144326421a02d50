/*
 * Reads the request limits from the settings and builds one limiter per limit, all with the same
 * time window. Settings start from the defaults in ThrottleLimits, which the Throttles constructor
 * then takes as a whole.
 */
#include "accounts/throttles.hpp"

#include "core/settings.hpp"

namespace tavrin::accounts {

namespace {
// The range starts at 0 because 0 turns a limit off; it also keeps negative numbers away from the
// unsigned cast.
std::size_t limit_setting(const char* name, std::size_t fallback) {
    return static_cast<std::size_t>(
        settings::whole_number(name, static_cast<long long>(fallback), 0, 1'000'000'000));
}
}  // namespace

ThrottleLimits throttle_limits_from_env() {
    ThrottleLimits l;
    // Between one second and one day; unlike the limits, the window has no zero setting.
    l.window = std::chrono::seconds(
        settings::whole_number("THROTTLE_WINDOW_SECONDS", l.window.count(), 1, 86400));
    l.forgot_per_address = limit_setting("FORGOT_PASSWORD_PER_ADDRESS", l.forgot_per_address);
    l.forgot_per_client = limit_setting("FORGOT_PASSWORD_PER_CLIENT", l.forgot_per_client);
    l.provision_per_address = limit_setting("PROVISION_PER_ADDRESS", l.provision_per_address);
    l.provision_per_client = limit_setting("PROVISION_PER_CLIENT", l.provision_per_client);
    l.login_failures_per_address =
        limit_setting("LOGIN_FAILURES_PER_ADDRESS", l.login_failures_per_address);
    l.login_failures_per_client =
        limit_setting("LOGIN_FAILURES_PER_CLIENT", l.login_failures_per_client);
    return l;
}

Throttles::Throttles(const ThrottleLimits& l)
    : forgot_by_address(l.forgot_per_address, l.window),
      forgot_by_client(l.forgot_per_client, l.window),
      provision_by_address(l.provision_per_address, l.window),
      provision_by_client(l.provision_per_client, l.window),
      login_by_pair(l.login_failures_per_address, l.window),
      login_by_client(l.login_failures_per_client, l.window) {}

std::string Throttles::pair_key(std::string_view email, std::string_view client) {
    std::string k(email);
    // Without a separator, "x1" with client "23" and "x" with client "123" would share the key
    // "x123" and so one count.
    k += '\n';  // never part of an address
    k += client;
    return k;
}

}  // namespace tavrin::accounts
