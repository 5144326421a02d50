// The load balancers whose word on a connection's client address is taken:
// a list of IPv4 and IPv6 addresses and CIDR blocks. Pure: text in, a
// yes or no out, so the rules are tested without sockets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavrin {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d): one comparison then serves both families, and a peer
// written either way matches the same blocks.
using IpBytes = std::array<std::uint8_t, 16>;

// A literal IPv4 (dotted quad) or IPv6 address; nothing else (no names, no
// zone, no port, no blanks).
std::optional<IpBytes> parse_ip_address(std::string_view text);

class TrustedProxies {
  public:
    // Trusts nobody.
    TrustedProxies() = default;

    // Comma-separated entries, each an address ("10.0.0.5", "::1") or a
    // CIDR block ("10.0.0.0/8", "fd00::/8"). Blanks around an entry are
    // ignored; an empty or blank list trusts nobody. An IPv4 block is also
    // its mapped IPv6 block (10.0.0.0/8 is ::ffff:10.0.0.0/104), so ::/0
    // covers every address. The error names the first entry that is not
    // well formed, bits set past a block's prefix included: "10.1.0.0/8"
    // is more likely a mistyped /16 than a way to write 10.0.0.0/8.
    static Result<TrustedProxies> parse(std::string_view list);

    bool empty() const { return blocks_.empty(); }
    // Whether `address` (as the transport writes a peer's address) lies in
    // one of the blocks; text that is not an address lies in none.
    bool contains(std::string_view address) const;

  private:
    struct Block {
        IpBytes network;
        unsigned prefix;  // leading bits of the 128 that must match
    };
    std::vector<Block> blocks_;
};

}  // namespace tavrin
