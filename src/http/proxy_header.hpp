// The binary header (PROXY protocol, version 2) that a load balancer sends
// before the client's first byte to say whose connection it forwards. Pure:
// the transport hands it what it has read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::http {

// The header's first 12 bytes; they cannot begin an HTTP request.
inline constexpr std::string_view kProxySignature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The fixed part: signature, version and command, family and protocol, and
// the big-endian length of what follows.
inline constexpr std::size_t kProxyFixedSize = 16;
// Addresses (at most 216 bytes) and the balancer's optional fields fit well
// within this; a longer header is refused rather than buffered.
inline constexpr std::size_t kProxyHeaderMax = 2048;

enum class ProxyParse {
    need_more,  // a prefix of a header (or of its signature): read on
    not_proxy,  // the bytes do not begin with the signature
    malformed,  // a signature, then what no version 2 header holds
    complete,
};

struct ProxyHeader {
    ProxyParse outcome = ProxyParse::need_more;
    // Bytes of the header (the stream's own bytes follow); set when complete.
    std::size_t size = 0;
    // The client's address, written as the transport writes a peer's
    // (an IPv4-mapped IPv6 source as plain IPv4), and its port. Empty for a
    // header that names no TCP client (the LOCAL command of a health check,
    // or an unspecified, UNIX or datagram source): the connection's own
    // peer stands.
    std::string client_address;
    std::uint16_t client_port = 0;
    // Why a header is malformed, for the log.
    std::string_view problem;
};

// Reads a header from the start of `bytes`, which may hold more (the
// client's request after it).
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace tavrin::http
