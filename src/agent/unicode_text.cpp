/*
 * Decodes UTF-8 one code point at a time to trim white space and lower-case text by fixed Unicode
 * ranges, independent of the locale. Both public functions run on decode, whose length of 0 marks
 * bytes that are not a usable sequence: trimming stops there, lower-casing copies the byte and
 * goes on. Nothing here throws on malformed input or reports it.
 */
#include "agent/unicode_text.hpp"

#include <cstdint>

namespace tavrin::agent {

namespace {

// Decodes one UTF-8 sequence at `s[i]`; gives the code point and its length,
// or length 0 for a malformed sequence.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    // The first byte gives the length. A continuation byte (0x80 to 0xBF) cannot start a sequence
    // and gets 0, and a sequence cut off by the end of the text is refused before its bytes are
    // read.
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || b >= 0xF8 || i + n > s.size()) return {0, 0};
    // The mask keeps the payload bits of the first byte: for n = 3 it is 0x0F. E3 80 80 thus gives
    // 3, then 0xC0, then 0x3000, the ideographic space.
    char32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_space(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t lower(char32_t c) {
    // In these blocks capital and small letter are neighbours, so parity tells them apart: 0x1EA0
    // is a capital and becomes 0x1EA1, which is odd and stays.
    auto even_pair = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi && c % 2 == 0; };
    auto odd_pair = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi && c % 2 == 1; };
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    // 0xD7 is the multiplication sign in the middle of the capitals and has no small form.
    if (c <= 0xDE && c != 0xD7) return c + 0x20;
    // Must come before the even pairs, which would turn 0x130 into 0x131, the dotless i.
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c == 0x1A0 || c == 0x1AF) return c + 1;  // Vietnamese O and U with horn
    if (even_pair(0x100, 0x137) || odd_pair(0x139, 0x148) || even_pair(0x14A, 0x177) ||
        odd_pair(0x179, 0x17E))
        return c + 1;
    // The gap at 0x3A2 is an unassigned code point.
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (even_pair(0x1E00, 0x1E95) || even_pair(0x1EA0, 0x1EFF)) return c + 1;
    return c;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, n] = decode(s, begin);
        if (n == 0 || !is_space(cp)) break;
        begin += n;
    }
    // From the end: step back over continuation bytes to a sequence start.
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [cp, n] = decode(s, start);
        // The length must reach exactly to the end: for a blank followed by a stray 0x80, the step
        // back finds the blank with length 1 where 2 is needed, and trimming stops.
        if (n == 0 || start + n != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode(s, i);
        if (n == 0) {
            // Only one byte is passed over, so a valid character right after a broken one is still
            // lower-cased.
            out += s[i++];
            continue;
        }
        if (n == 1) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else {
            // The length can change: 0x130 takes two bytes and its small form one.
            encode(lower(cp), out);
        }
        i += n;
    }
    return out;
}

}  // namespace tavrin::agent
