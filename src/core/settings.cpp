/*
 * Turns environment variables into typed settings. The readers go through env, so an unset
 * variable and an empty one look the same to them. A number that is malformed or out of range
 * falls back to its default, while a bad proxy list or an unreadable credential comes back as an
 * error. load_credentials puts the secret into the process environment, where jwt_secret looks on
 * each call, so it has to run before the secret is first needed.
 */
#include "core/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/text.hpp"

namespace tavrin::settings {

namespace {
constexpr const char* kDefaultQldtBaseUrl = "https://qldt.example.edu.vn/api";
constexpr const char* kDefaultQldtOrigin = "https://qldt.example.edu.vn";
}  // namespace

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // Copied at once, because the pointer from getenv may stop being valid after a later setenv.
    return v ? std::string(v) : std::string();
}

std::string env_or(const char* name, const std::string& fallback) {
    auto v = env(name);
    return v.empty() ? fallback : v;
}

Startup load_startup() {
    Startup s;
    s.db_host = env_or("DB_HOST", "127.0.0.1");
    s.db_port = env_or("DB_PORT", "3306");
    s.db_user = env_or("DB_USER", "mervo");
    // No default here or for the token: an unset variable is passed on as an empty string.
    s.db_password = env("DB_PASSWORD");
    s.db_name = env_or("DB_NAME", "tavrin");
    s.qldt_token = env("QLDT_TOKEN");
    s.qldt_base_url = env_or("QLDT_BASE_URL", kDefaultQldtBaseUrl);
    while (!s.qldt_base_url.empty() && s.qldt_base_url.back() == '/') s.qldt_base_url.pop_back();
    s.qldt_origin = env_or("QLDT_ORIGIN", kDefaultQldtOrigin);
    s.port = env_or("PORT", "8080");
    return s;
}

std::chrono::seconds db_timeout() {
    return parse_db_timeout(env("DB_TIMEOUT"));
}

std::chrono::seconds parse_db_timeout(std::string_view text) {
    // "120" gives 120 seconds; "0", "90s" and "" give the default of 30.
    return std::chrono::seconds(decimal_in_range_or(text, kDefaultDbTimeout.count(), 1, 86400));
}

long long whole_number(const char* name, long long fallback, long long min, long long max) {
    return decimal_in_range_or(env(name), fallback, min, max);
}

Result<Transport> load_transport() {
    Transport t;
    // The setting counts MiB and the shift makes it bytes: 256 becomes 268435456. The cast comes
    // first so that the shift is done in size_t; the largest setting gives 2^40 bytes.
    t.body_memory_bytes = static_cast<std::size_t>(whole_number("BODY_MEMORY_MB", 256, 1, 1 << 20))
                          << 20;
    t.header_timeout = std::chrono::seconds(whole_number("HEADER_TIMEOUT_SECONDS", 60, 1, 86400));
    t.body_timeout = std::chrono::seconds(whole_number("BODY_TIMEOUT_SECONDS", 60, 1, 86400));
    t.keepalive_timeout =
        std::chrono::seconds(whole_number("KEEPALIVE_TIMEOUT_SECONDS", 75, 1, 86400));
    // Zero is a valid grace period, so the lower bound differs from the timeouts above.
    t.shutdown_grace = std::chrono::seconds(whole_number("SHUTDOWN_SECONDS", 60, 0, 86400));
    t.access_log = to_lower_ascii(env("ACCESS_LOG")) == "true";
    auto proxies = TrustedProxies::parse(env("TRUSTED_PROXIES"));
    // The parser's message names only the entry, so the setting's name is put in front.
    if (!proxies) return make_error("TRUSTED_PROXIES: " + proxies.error().message);
    t.trusted_proxies = std::move(*proxies);
    return t;
}

std::string metrics_token() {
    return env("METRICS_TOKEN");
}

std::string jwt_secret() {
    return env("JWT_SECRET");
}
std::string super_admin_email() {
    return env("SUPER_ADMIN_EMAIL");
}
std::string upload_dir() {
    return env_or("UPLOAD_DIR", "uploads");
}
std::string landing_dir() {
    // Relative to the working directory: a checkout runs from .data/.
    return env_or("LANDING_DIR", "../landing_page");
}

Status load_credentials() {
    // A non-empty variable wins, and the credential file is then not looked at.
    if (!env("JWT_SECRET").empty()) return {};
    auto dir = env("CREDENTIALS_DIRECTORY");
    if (dir.empty()) return {};
    auto path = std::filesystem::path(dir) / "jwt_secret";
    std::error_code ec;
    bool present = std::filesystem::exists(path, ec);
    // A missing file does not set ec; it is set when the check itself fails, for instance on a
    // directory that may not be searched.
    if (ec) return make_error("cannot read credential " + path.string() + ": " + ec.message());
    if (!present) return {};
    if (!std::filesystem::is_regular_file(path, ec))
        return make_error("credential " + path.string() + " is not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return make_error("cannot read credential " + path.string() + ": " + std::strerror(errno));
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return make_error("cannot read credential " + path.string());
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    // An empty credential leaves the secret unset, and start-up refuses it.
    if (secret.empty()) return {};
    // The last argument allows overwriting, which is needed when JWT_SECRET is set but empty.
    if (::setenv("JWT_SECRET", secret.c_str(), 1) != 0)
        return make_error(std::string("cannot set JWT_SECRET: ") + std::strerror(errno));
    return {};
}

}  // namespace tavrin::settings
