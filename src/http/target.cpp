/*
 * Turns the raw target of a request into a decoded path, path segments, lowercased copies of those
 * and query pairs. fill_target cuts the target at the first "?" and hands the pieces to
 * decode_into, which appends to the string it is given. Malformed escapes stay as literal text, so
 * no target is rejected here.
 */
#include "http/target.hpp"

#include "core/text.hpp"

namespace tavrin::http {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void decode_into(std::string& out, std::string_view s, bool plus_is_blank) {
    if (s.find('%') == std::string_view::npos &&
        (!plus_is_blank || s.find('+') == std::string_view::npos)) {
        out.append(s);
        return;
    }
    out.reserve(out.size() + s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Both digits must lie inside the input: for a trailing "%4", i + 2 equals the size and
        // the "%" is copied as is. "%4A" gives 4 * 16 + 10 = 74, "J".
        if (c == '%' && i + 2 < s.size()) {
            int h = hex_digit(s[i + 1]);
            int l = hex_digit(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                // Bypasses the "+" rule below, so "%2B" stays a plus even in form data.
                continue;
            }
        }
        out += plus_is_blank && c == '+' ? ' ' : c;
    }
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    decode_into(out, s, false);
    return out;
}

void fill_target(Request& r) {
    std::string_view t = r.target;
    auto q = t.find('?');
    std::string_view raw_path = t.substr(0, q);

    r.path.clear();
    r.segments.clear();
    r.segments.reserve(8);
    if (raw_path.empty() || raw_path[0] != '/') r.path += '/';
    decode_into(r.path, raw_path, false);
    // Repeated and trailing slashes yield no empty segments: "/a//b/" gives "a" and "b", while
    // r.path keeps all the slashes.
    for (std::size_t i = 0; i < raw_path.size();) {
        while (i < raw_path.size() && raw_path[i] == '/') ++i;
        if (i >= raw_path.size()) break;
        auto j = raw_path.find('/', i);
        if (j == std::string_view::npos) j = raw_path.size();
        decode_into(r.segments.emplace_back(), raw_path.substr(i, j - i), false);
        i = j;
    }
    r.lowered_segments.clear();
    r.lowered_segments.reserve(r.segments.size());
    for (auto& seg : r.segments) r.lowered_segments.push_back(to_lower_ascii(seg));

    r.query.clear();
    if (q == std::string_view::npos) return;
    std::string_view rest = t.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first "=" splits: "a=b=c" has the value "b=c", and a bare "a" an empty one.
        auto eq = pair.find('=');
        auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        auto& [k, v] = r.query.emplace_back();
        decode_into(k, pair.substr(0, eq), true);
        decode_into(v, value, true);
    }
}

}  // namespace tavrin::http
