#include "http/proxy_header.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tavrin::http {

namespace {

constexpr std::uint8_t kVersion2 = 0x2;
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kFamilyInet = 0x1;
constexpr std::uint8_t kFamilyInet6 = 0x2;
constexpr std::uint8_t kFamilyUnix = 0x3;
constexpr std::uint8_t kStream = 0x1;
constexpr std::uint8_t kDatagram = 0x2;

std::uint8_t byte_at(std::string_view b, std::size_t i) {
    return static_cast<std::uint8_t>(b[i]);
}

std::uint16_t big_endian16(std::string_view b, std::size_t i) {
    return static_cast<std::uint16_t>(byte_at(b, i) << 8 | byte_at(b, i + 1));
}

ProxyHeader with(ProxyParse outcome, std::string_view problem = {}) {
    ProxyHeader h;
    h.outcome = outcome;
    h.problem = problem;
    return h;
}

std::string address_text(int family, const unsigned char* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET6) {
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // A balancer listening on both families hands IPv4 clients over in
        // this form; they are written as plain IPv4, as a direct IPv4 peer
        // is, so one client has one address for throttles and logs.
        if (std::equal(kMapped, kMapped + 12, bytes)) return address_text(AF_INET, bytes + 12);
    }
    if (!::inet_ntop(family, bytes, text, sizeof text)) return {};
    return text;
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
    auto signature_part = std::min(bytes.size(), kProxySignature.size());
    if (bytes.substr(0, signature_part) != kProxySignature.substr(0, signature_part))
        return with(ProxyParse::not_proxy);

    // Each fixed byte is judged as soon as it is in, so garbage after a
    // signature is refused without waiting for the rest.
    if (bytes.size() > 12) {
        auto version = byte_at(bytes, 12) >> 4;
        auto command = byte_at(bytes, 12) & 0x0f;
        if (version != kVersion2) return with(ProxyParse::malformed, "not version 2");
        if (command != kCommandLocal && command != kCommandProxy)
            return with(ProxyParse::malformed, "unknown command");
    }
    if (bytes.size() > 13) {
        auto family = byte_at(bytes, 13) >> 4;
        auto protocol = byte_at(bytes, 13) & 0x0f;
        if (family > kFamilyUnix || protocol > kDatagram)
            return with(ProxyParse::malformed, "unknown address family or protocol");
    }
    if (bytes.size() < kProxyFixedSize) return with(ProxyParse::need_more);

    std::size_t size = kProxyFixedSize + big_endian16(bytes, 14);
    if (size > kProxyHeaderMax) return with(ProxyParse::malformed, "header too long");
    if (bytes.size() < size) return with(ProxyParse::need_more);

    ProxyHeader h;
    h.outcome = ProxyParse::complete;
    h.size = size;
    auto command = byte_at(bytes, 12) & 0x0f;
    auto family = byte_at(bytes, 13) >> 4;
    auto protocol = byte_at(bytes, 13) & 0x0f;
    // A health check of the balancer's own (LOCAL), or a source that is
    // no TCP client: the connection's peer stands.
    if (command == kCommandLocal || protocol != kStream ||
        (family != kFamilyInet && family != kFamilyInet6))
        return h;

    // Source address, destination address, source port, destination port.
    const std::size_t address_size = family == kFamilyInet ? 4 : 16;
    if (size - kProxyFixedSize < 2 * address_size + 4)
        return with(ProxyParse::malformed, "address block shorter than its family needs");
    const auto* source = reinterpret_cast<const unsigned char*>(bytes.data() + kProxyFixedSize);
    h.client_address = address_text(family == kFamilyInet ? AF_INET : AF_INET6, source);
    if (h.client_address.empty()) return with(ProxyParse::malformed, "unreadable source address");
    h.client_port = big_endian16(bytes, kProxyFixedSize + 2 * address_size);
    return h;
}

}  // namespace tavrin::http
