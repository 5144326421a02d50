/*
 * Decides whether an address belongs to a configured list of addresses and blocks. IPv4 is stored
 * in its IPv6-mapped form, so both families share one 16-byte layout and one comparison of leading
 * bits. parse builds the list and stops at the first bad entry with an error; contains then puts
 * each address it is asked about through the same conversion.
 */
#include "core/trusted_proxies.hpp"

#include <arpa/inet.h>

#include "core/text.hpp"

namespace tavrin {

namespace {

constexpr unsigned kMappedPrefix = 96;  // the ::ffff:0:0/96 part of a mapped IPv4 address

// inet_pton needs a terminated string; an address is never longer than
// INET6_ADDRSTRLEN, so anything longer is refused before copying.
std::optional<IpBytes> parse_family(int family, std::string_view text) {
    // A length equal to INET6_ADDRSTRLEN is refused too, which leaves room for the terminator.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    text.copy(buf, text.size());
    buf[text.size()] = '\0';
    IpBytes out{};
    if (family == AF_INET) {
        std::uint8_t v4[4];
        if (::inet_pton(AF_INET, buf, v4) != 1) return std::nullopt;
        // Bytes 0 to 9 stay zero, two 0xff bytes follow, and the IPv4 address fills the last four.
        out[10] = 0xff;
        out[11] = 0xff;
        std::copy(v4, v4 + 4, out.begin() + 12);
        return out;
    }
    if (::inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
    return out;
}

bool same_leading_bits(const IpBytes& a, const IpBytes& b, unsigned bits) {
    unsigned whole = bits / 8;
    for (unsigned i = 0; i < whole; ++i)
        if (a[i] != b[i]) return false;
    // The partial byte is read only when bits are left over, so a prefix of 128 does not index
    // past the end. Four remaining bits give the mask 0xf0.
    if (unsigned rest = bits % 8; rest != 0) {
        auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
        if ((a[whole] & mask) != (b[whole] & mask)) return false;
    }
    return true;
}

IpBytes keep_leading_bits(IpBytes a, unsigned bits) {
    for (unsigned i = 0; i < a.size(); ++i) {
        if (bits >= 8 * (i + 1)) continue;
        // For a prefix of 108, bytes 0 to 12 are kept whole, byte 13 keeps its top 4 bits and the
        // later ones become zero.
        unsigned keep = bits > 8 * i ? bits - 8 * i : 0;
        a[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    }
    return a;
}

std::string quoted(std::string_view entry) {
    return "\"" + std::string(entry) + "\"";
}

}  // namespace

std::optional<IpBytes> parse_ip_address(std::string_view text) {
    if (text.find(':') != std::string_view::npos) return parse_family(AF_INET6, text);
    return parse_family(AF_INET, text);
}

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
    TrustedProxies out;
    // A blank list is valid and gives no blocks; an empty entry within a list is an error.
    if (trim_ascii_space(list).empty()) return out;
    std::size_t from = 0;
    for (;;) {
        auto comma = list.find(',', from);
        // After the last comma find returns npos, and the count is then large enough for substr to
        // take the rest.
        auto entry = trim_ascii_space(list.substr(from, comma - from));
        if (entry.empty())
            return make_error("an empty entry (two commas in a row, or one at an end)");

        auto slash = entry.find('/');
        auto address_text = entry.substr(0, slash);
        bool v6 = address_text.find(':') != std::string_view::npos;
        auto address = parse_family(v6 ? AF_INET6 : AF_INET, address_text);
        if (!address) return make_error(quoted(entry) + " is not an IPv4 or IPv6 address");

        unsigned family_bits = v6 ? 128 : 32;
        // An entry without a slash stands for that one address.
        unsigned prefix = family_bits;
        if (slash != std::string_view::npos) {
            auto bits = parse_decimal<unsigned>(entry.substr(slash + 1));
            // A missing number, a sign or a blank after the slash fails to parse and is refused
            // here as well.
            if (!bits || *bits > family_bits)
                return make_error(quoted(entry) +
                                  ": the prefix length must be a whole number from 0 to " +
                                  std::to_string(family_bits));
            prefix = *bits;
        }
        if (!v6) prefix += kMappedPrefix;

        auto network = keep_leading_bits(*address, prefix);
        if (network != *address) {
            char text[INET6_ADDRSTRLEN] = {};
            if (v6) {
                ::inet_ntop(AF_INET6, network.data(), text, sizeof text);
            } else {
                ::inet_ntop(AF_INET, network.data() + 12, text, sizeof text);
            }
            return make_error(quoted(entry) + " has bits set past its prefix (the block is " +
                              text + "/" + std::to_string(prefix - (v6 ? 0 : kMappedPrefix)) + ")");
        }
        out.blocks_.push_back({network, prefix});

        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return out;
}

bool TrustedProxies::contains(std::string_view address) const {
    if (blocks_.empty()) return false;
    // Accepts a bare address only: text with a port or brackets does not parse and counts as not
    // contained.
    auto bytes = parse_ip_address(address);
    if (!bytes) return false;
    for (const auto& b : blocks_)
        if (same_leading_bits(*bytes, b.network, b.prefix)) return true;
    return false;
}

}  // namespace tavrin
