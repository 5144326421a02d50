// Small helpers shared by the handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text.hpp"
#include "http/message.hpp"

namespace tavrin::handlers {

inline constexpr std::string_view kForbidden = "Bạn không có quyền thực hiện chức năng này";

// An unsigned decimal integer (digits only) that fits in `max`; nothing
// otherwise.
std::optional<std::uint64_t> parse_id(std::string_view text, std::uint64_t max = UINT64_MAX);

// Signed numbers of paths and queries: an optional "+" or "-", then digits.
using tavrin::parse_int64;

}  // namespace tavrin::handlers
