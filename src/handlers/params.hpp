// Reading the numbers that the class, attendance and agent routes take from
// paths and queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::handlers {

// A signed decimal 64-bit integer: optional sign, then digits only.
std::optional<std::int64_t> parse_int64(std::string_view text);

}  // namespace tavrin::handlers
