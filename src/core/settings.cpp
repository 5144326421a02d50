#include "core/settings.hpp"

#include <cstdlib>

namespace tavrin::settings {

namespace {
constexpr const char* kDefaultQldtBaseUrl = "https://qldt.example.edu.vn/api";
constexpr const char* kDefaultQldtOrigin = "https://qldt.example.edu.vn";
}  // namespace

std::string env(const char* name) {
    const char* v = std::getenv(name);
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
    s.db_password = env("DB_PASSWORD");
    s.db_name = env_or("DB_NAME", "tavrin");
    s.qldt_token = env("QLDT_TOKEN");
    s.qldt_base_url = env_or("QLDT_BASE_URL", kDefaultQldtBaseUrl);
    while (!s.qldt_base_url.empty() && s.qldt_base_url.back() == '/') s.qldt_base_url.pop_back();
    s.qldt_origin = env_or("QLDT_ORIGIN", kDefaultQldtOrigin);
    s.port = env_or("PORT", "8080");
    return s;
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

}  // namespace tavrin::settings
