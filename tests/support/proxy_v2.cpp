/*
 * Builds binary PROXY headers as strings. proxy_v2 writes the fixed part, and the TCP helpers hand
 * it a block of source address, destination address, source port and destination port, in that
 * order.
 */
#include "support/proxy_v2.hpp"

#include <arpa/inet.h>

#include <stdexcept>

namespace tavrin::test {

namespace {

std::string address_bytes(int family, std::string_view text) {
    std::string t(text);
    unsigned char out[16];
    if (::inet_pton(family, t.c_str(), out) != 1)
        throw std::invalid_argument("not an address: " + t);
    return std::string(reinterpret_cast<const char*>(out), family == AF_INET ? 4 : 16);
}

std::string big_endian16(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

}  // namespace

std::string proxy_v2(std::uint8_t command, std::uint8_t family_protocol, std::string_view block) {
    // The explicit length is needed because the signature contains a zero byte, where a plain C
    // string would end.
    std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
    // Version 2 sits in the high four bits, so command 1 gives 0x21.
    out += static_cast<char>(0x20 | command);
    out += static_cast<char>(family_protocol);
    // IPv4 blocks come to 4+4+2+2 = 12 bytes, IPv6 blocks to 16+16+2+2 = 36.
    out += big_endian16(static_cast<std::uint16_t>(block.size()));
    out += block;
    return out;
}

std::string proxy_v2_tcp4(std::string_view client, std::uint16_t port) {
    return proxy_v2(1, 0x11,
                    address_bytes(AF_INET, client) + address_bytes(AF_INET, "10.0.0.2") +
                        big_endian16(port) + big_endian16(8080));
}

std::string proxy_v2_tcp6(std::string_view client, std::uint16_t port) {
    return proxy_v2(1, 0x21,
                    address_bytes(AF_INET6, client) + address_bytes(AF_INET6, "2001:db8::2") +
                        big_endian16(port) + big_endian16(8080));
}

std::string proxy_v2_local() {
    return proxy_v2(0, 0x00, "");
}

}  // namespace tavrin::test
