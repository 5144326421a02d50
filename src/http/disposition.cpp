/*
 * Builds Content-Disposition values that carry a file name twice, plain and percent-encoded. The
 * two-argument overload quotes the name, then calls the three-argument one.
 */
#include "http/disposition.hpp"

namespace tavrin::http {

namespace {

// Leaves out %, ' and *, which have a meaning of their own in the encoded form.
bool attr_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '&':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string rfc5987_encode(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (attr_char(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits, then low four: byte 0xC3 becomes %C3, a space %20.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string content_disposition(std::string_view type, std::string_view filename_param,
                                std::string_view name) {
    std::string out(type);
    out += "; filename=";
    out += filename_param;
    out += "; filename*=UTF-8''";
    out += rfc5987_encode(name);
    return out;
}

std::string content_disposition(std::string_view type, std::string_view name) {
    std::string quoted = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and get dropped as control
    // bytes. Without CR and LF a name cannot end the header line.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += static_cast<char>(c);
    }
    quoted += '"';
    // The raw name goes along: a"b gives "a\"b" in filename and a%22b in filename*.
    return content_disposition(type, quoted, name);
}

}  // namespace tavrin::http
