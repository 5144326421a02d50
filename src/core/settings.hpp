// Settings come from the environment (after .env is loaded). Those read once
// at start-up live in StartupSettings; those read on every use are functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/trusted_proxies.hpp"

namespace tavrin::settings {

// Value of an environment variable, or "" when unset.
std::string env(const char* name);
// Value of an environment variable; an empty or unset value gives `fallback`.
std::string env_or(const char* name, const std::string& fallback);

struct Startup {
    std::string db_host;
    std::string db_port;
    std::string db_user;
    std::string db_password;
    std::string db_name;
    std::string qldt_token;
    std::string qldt_base_url;  // trailing '/' removed
    std::string qldt_origin;
    std::string port;
};

Startup load_startup();

// DB_TIMEOUT: whole seconds that bound each database read and write and the
// wait for a pooled connection. Read by ConnectDB, once at start-up.
inline constexpr std::chrono::seconds kDefaultDbTimeout{30};
std::chrono::seconds db_timeout();
// An empty or invalid value (anything but 1 to 86400) gives the default.
std::chrono::seconds parse_db_timeout(std::string_view text);

// A whole number from `min` to `max`, read from the setting `name`; unset,
// empty or anything else gives `fallback`.
long long whole_number(const char* name, long long fallback, long long min, long long max);

// The transport's limits, read once at start-up.
struct Transport {
    // Request bodies held in memory and the decoding of them, across all
    // connections (BODY_MEMORY_MB).
    std::size_t body_memory_bytes = 256u << 20;
    std::chrono::seconds header_timeout{60};     // HEADER_TIMEOUT_SECONDS
    std::chrono::seconds body_timeout{60};       // BODY_TIMEOUT_SECONDS
    std::chrono::seconds keepalive_timeout{75};  // KEEPALIVE_TIMEOUT_SECONDS
    // On SIGTERM/SIGINT, how long requests in flight may take to finish
    // (SHUTDOWN_SECONDS): longer than the portal's 45 s calls.
    std::chrono::seconds shutdown_grace{60};
    // One log line per request (ACCESS_LOG=true, any case).
    bool access_log = false;
    // Load balancers whose PROXY protocol header names the client
    // (TRUSTED_PROXIES); none by default.
    TrustedProxies trusted_proxies;
};
// A TRUSTED_PROXIES entry that is not an address or block is an error that
// names it: a typo must not quietly leave every client looking like the
// load balancer, or trust a host nobody meant to.
Result<Transport> load_transport();

// Bearer token that lets /metrics be scraped from other hosts
// (METRICS_TOKEN); loopback clients need none. Empty: loopback only.
std::string metrics_token();

// Read on every use.
std::string jwt_secret();
std::string super_admin_email();
std::string upload_dir();
// Directory of the landing page (LANDING_DIR); read once, when the route
// table is built.
std::string landing_dir();

// Under systemd the secret may come as a credential instead of a variable
// (LoadCredential=jwt_secret:...), so it never sits in the environment file.
// When JWT_SECRET is unset or empty and $CREDENTIALS_DIRECTORY holds a
// `jwt_secret` file, its contents (without trailing line breaks) become
// JWT_SECRET for the rest of the process. Call once at start-up, before any
// thread starts. A credential that exists but cannot be read is an error;
// no credential leaves JWT_SECRET as it was.
Status load_credentials();

}  // namespace tavrin::settings
