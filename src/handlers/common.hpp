// Small helpers shared by the handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace tavrin::handlers {

inline constexpr std::string_view kForbidden = "Bạn không có quyền thực hiện chức năng này";

// An unsigned decimal integer that fits in `max`; nothing otherwise.
std::optional<std::uint64_t> parse_id(std::string_view text, std::uint64_t max = UINT64_MAX);

// A signed decimal 64-bit integer, with an optional leading sign; nothing
// otherwise.
std::optional<std::int64_t> parse_int64(std::string_view text);

}  // namespace tavrin::handlers
