// PROXY protocol version 2 headers as a load balancer writes them, for the
// tests of the transport that reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::test {

// Signature, version 2 with `command` (0 LOCAL, 1 PROXY), the family and
// protocol byte, the length of `block`, then `block`.
std::string proxy_v2(std::uint8_t command, std::uint8_t family_protocol, std::string_view block);

// A TCP connection from `client` (IPv4 or IPv6 text, matching the call)
// forwarded to 10.0.0.2:8080 or 2001:db8::2 port 8080.
std::string proxy_v2_tcp4(std::string_view client, std::uint16_t port);
std::string proxy_v2_tcp6(std::string_view client, std::uint16_t port);
// The balancer's own health check: no client.
std::string proxy_v2_local();

}  // namespace tavrin::test
