#include "cluster/redis_url.hpp"

#include <cctype>

#include "core/text.hpp"

namespace tavrin::cluster {

namespace {

Error bad(std::string_view url, std::string_view why) {
    return make_error("REDIS_URL \"" + std::string(url) + "\": " + std::string(why));
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

Result<RedisEndpoint> parse_redis_url(std::string_view url) {
    constexpr std::string_view kScheme = "redis://";
    if (!url.starts_with(kScheme)) return bad(url, "must start with redis://");
    std::string_view rest = url.substr(kScheme.size());
    if (rest.find_first_of("@?#") != std::string_view::npos)
        return bad(url, "credentials, queries and fragments are not supported");

    std::string_view authority = rest.substr(0, rest.find('/'));
    // The authority is shorter than the rest only when a slash was found. Without this test,
    // substr would start past the end and throw.
    std::string_view path =
        authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view{};

    RedisEndpoint e;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        // A closing bracket at index 1 means "[]", a host with nothing in it.
        if (close == std::string_view::npos || close == 1) return bad(url, "unclosed IPv6 host");
        e.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad(url, "unexpected text after the host");
            port_text = after.substr(1);
            if (port_text.empty()) return bad(url, "empty port");
        }
        for (char c : e.host)
            if (!(c == ':' || c == '.' || std::isxdigit(static_cast<unsigned char>(c))))
                return bad(url, "invalid IPv6 host");
    } else {
        // Splits at the first colon, so an IPv6 address without brackets such as "::1" yields an
        // empty host and is refused below.
        auto colon = authority.find(':');
        e.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return bad(url, "empty port");
        }
        for (char c : e.host)
            if (!host_char(c)) return bad(url, "invalid host");
    }
    if (e.host.empty()) return bad(url, "no host");
    // Empty here means no colon was given, since a colon with nothing after it has already been
    // refused.
    if (!port_text.empty()) {
        auto port = parse_decimal<int>(port_text);
        if (!port || *port < 1 || *port > 65535) return bad(url, "port must be 1-65535");
        e.port = *port;
    }
    // Lets "/3/" mean database 3.
    if (path.ends_with('/')) path.remove_suffix(1);
    if (!path.empty()) {
        auto db = parse_decimal<int>(path);
        if (!db || *db < 0 || *db > 15) return bad(url, "database must be a number 0-15");
        e.db = *db;
    }
    return e;
}

std::string describe(const RedisEndpoint& e) {
    bool v6 = e.host.find(':') != std::string::npos;
    return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port) + "/" +
           std::to_string(e.db);
}

}  // namespace tavrin::cluster
