/*
 * Trims, lower-cases and reads numbers from ASCII text without using the locale. The strict
 * readers build on parse_decimal and refuse stray characters; scan_int is the lenient one and
 * stops at the first non-digit.
 */
#include "core/text.hpp"

#include <climits>

namespace tavrin {

std::string_view trim_ascii_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // The result is a view into the caller's text and is valid only as long as that text is.
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::int64_t> parse_positive_id(std::string_view text) {
    auto v = parse_decimal<std::int64_t>(text);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

long long decimal_in_range_or(std::string_view text, long long fallback, long long min,
                              long long max) {
    auto v = parse_decimal<long long>(text);
    return v && *v >= min && *v <= max ? *v : fallback;
}

int scan_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' ||
                            s[i] == '\v' || s[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Leaving early keeps v from overflowing on long digit runs. One past INT_MAX is let
        // through because "-2147483648" is a valid int; without the minus sign the range test
        // below refuses it.
        if (v > static_cast<long long>(INT_MAX) + 1) return 0;
    }
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return 0;
    return static_cast<int>(v);
}

}  // namespace tavrin
