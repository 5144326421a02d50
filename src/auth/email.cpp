/*
 * Brings e-mail addresses to one comparable form and cuts the domain from it. EmailDomainPart
 * normalizes its input itself, so callers may pass raw text.
 */
#include "auth/email.hpp"

#include "core/text.hpp"

#include <array>

namespace tavrin::auth {

namespace {

// UTF-8 encodings of the Unicode White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Size in bytes of the one space character in front: 1 for a tab, 2 for U+00A0, 3 for U+3000. Zero
// means none and ends the loop in trim_space, which thereby removes mixed runs.
std::size_t space_prefix(std::string_view s) {
    if (!s.empty() && is_ascii_space(s.front())) return 1;
    for (auto w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

std::size_t space_suffix(std::string_view s) {
    if (!s.empty() && is_ascii_space(s.back())) return 1;
    for (auto w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

std::string_view trim_space(std::string_view s) {
    while (auto n = space_prefix(s)) s.remove_prefix(n);
    while (auto n = space_suffix(s)) s.remove_suffix(n);
    return s;
}

}  // namespace

std::string normalizeEmail(std::string_view email) {
    return to_lower_ascii(trim_space(email));
}

std::string EmailDomainPart(std::string_view email) {
    const std::string normalized = normalizeEmail(email);
    const auto at = normalized.find('@');
    if (at == std::string::npos || normalized.find('@', at + 1) != std::string::npos) return "";
    // With "@" last, at + 1 equals the size, which substr allows and answers with "".
    return normalized.substr(at + 1);
}

}  // namespace tavrin::auth
