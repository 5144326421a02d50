/*
 * Parses decimal ids, refusing a value above the caller's limit just like malformed text.
 */
#include "handlers/common.hpp"

namespace tavrin::handlers {

std::optional<std::uint64_t> parse_id(std::string_view text, std::uint64_t max) {
    auto v = parse_decimal<std::uint64_t>(text);
    if (!v || *v > max) return std::nullopt;
    return v;
}

}  // namespace tavrin::handlers
