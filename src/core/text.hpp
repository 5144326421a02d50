// ASCII text helpers shared by settings, routing, e-mail and SQL code, and
// the one set of decimal number readers every path, query and setting uses.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Removes surrounding ASCII white space (" \t\n\v\f\r").
std::string_view trim_ascii_space(std::string_view s);

// Lower-cases A-Z only; other bytes (UTF-8 included) are kept as they are.
std::string to_lower_ascii(std::string_view s);

// --- Decimal numbers -----------------------------------------------------

// Whether one "+" may come before the digits ("+-5" is never a number).
enum class Plus { refused, allowed };

// The whole text as a decimal number of type T and nothing else: digits,
// with a leading "-" only for a signed T; no blanks; a value that does not
// fit is not a number.
template <class T>
std::optional<T> parse_decimal(std::string_view text, Plus plus = Plus::refused) {
    if (plus == Plus::allowed && !text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    T v{};
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
    return v;
}

// A signed 64-bit integer with an optional "+" or "-".
inline std::optional<std::int64_t> parse_int64(std::string_view text) {
    return parse_decimal<std::int64_t>(text, Plus::allowed);
}

// A row or portal identifier written as digits only, at least 1.
std::optional<std::int64_t> parse_positive_id(std::string_view text);

// A whole decimal number within [min, max]; `fallback` for anything else.
// Settings and list limits read this way.
long long decimal_in_range_or(std::string_view text, long long fallback, long long min,
                              long long max);

// One "%d" conversion of a formatted scan: leading blanks, an optional sign,
// digits; the rest is ignored. No number, or one outside int, gives 0.
int scan_int(std::string_view text);

}  // namespace tavrin
