// REDIS_URL: where the instances of one deployment meet. Parsed once at
// start-up; a value that cannot be used stops the server rather than
// leaving it to run alone.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavrin::cluster {

struct RedisEndpoint {
    std::string host;
    int port = 6379;
    int db = 0;
};

// redis://host[:port][/db]: host a name, an IPv4 address or a bracketed
// IPv6 address; port 1-65535 (6379 when left out); db a whole number
// 0-15 (0 when left out). Credentials, queries and anything else are
// refused, since nothing here would use them.
Result<RedisEndpoint> parse_redis_url(std::string_view url);

// "host:port/db", for log lines.
std::string describe(const RedisEndpoint& e);

}  // namespace tavrin::cluster
