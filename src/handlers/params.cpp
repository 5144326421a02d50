/*
 * Parses the whole text as a signed 64-bit number or gives nothing.
 */
#include "handlers/params.hpp"

#include <charconv>

namespace tavrin::handlers {

std::optional<std::int64_t> parse_int64(std::string_view text) {
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    // from_chars takes no leading plus, so it is stripped above: "+5" gives 5, while "+-5" and
    // "++5" are refused here.
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Overflow sets ec, and trailing characters, as in "12x", leave p short of the end.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace tavrin::handlers
