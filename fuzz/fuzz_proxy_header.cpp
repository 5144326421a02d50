// Fuzz target for the PROXY protocol header reader: the bytes a connection
// from a trusted load balancer begins with. Arbitrary bytes must never crash
// it, and its answer must not depend on how the bytes were split by the
// network or on what follows the header:
// - a complete header is no longer than the input or the bound, names a
//   client only in the form a peer's address takes, and reads the same with
//   other bytes after it; one byte short, it needs more;
// - a malformed one stays malformed whatever follows;
// - "not a header" is said exactly of inputs that leave the signature.
//
// With clang and libFuzzer (configure with -DTAVRIN_FUZZ=ON):
//     ./fuzz_proxy_header -max_len=4096 corpus/ ../fuzz/seeds_proxy/
// Otherwise it is linked with replay_main.cpp and replays the seeds as the
// ctest "fuzz_proxy_header_seeds" (seeds: fuzz/make_proxy_seeds.py).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/trusted_proxies.hpp"
#include "http/proxy_header.hpp"

namespace {

using tavrin::http::ProxyParse;

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin::http;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto h = parse_proxy_header(in);

    const auto sig = std::min(in.size(), kProxySignature.size());
    const bool leaves_signature = in.substr(0, sig) != kProxySignature.substr(0, sig);
    if (leaves_signature != (h.outcome == ProxyParse::not_proxy))
        fail("not_proxy does not match the signature", in);

    const std::string after = std::string(in) + "GET / HTTP/1.1\r\n\r\n";
    switch (h.outcome) {
        case ProxyParse::complete: {
            if (h.size < kProxyFixedSize || h.size > in.size() || h.size > kProxyHeaderMax)
                fail("complete header of impossible size", in);
            if (!h.client_address.empty()) {
                if (!tavrin::parse_ip_address(h.client_address))
                    fail("client address that is not an address", in);
                if (h.client_address.starts_with("::ffff:") &&
                    h.client_address.find('.') != std::string::npos)
                    fail("IPv4-mapped client left in IPv6 form", in);
            }
            const auto again = parse_proxy_header(after);
            if (again.outcome != ProxyParse::complete || again.size != h.size ||
                again.client_address != h.client_address || again.client_port != h.client_port)
                fail("bytes after the header changed it", in);
            if (parse_proxy_header(in.substr(0, h.size - 1)).outcome != ProxyParse::need_more)
                fail("a header one byte short does not need more", in);
            break;
        }
        case ProxyParse::malformed:
            if (h.problem.empty()) fail("malformed without a reason", in);
            if (parse_proxy_header(after).outcome != ProxyParse::malformed)
                fail("bytes after a malformed header mended it", in);
            break;
        case ProxyParse::need_more:
            if (in.size() >= kProxyHeaderMax) fail("needs more past the bound", in);
            break;
        case ProxyParse::not_proxy:
            break;
    }
    return 0;
}
