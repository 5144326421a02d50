// Which peers are trusted load balancers, and what their PROXY protocol
// header says about the client.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/trusted_proxies.hpp"
#include "http/proxy_header.hpp"
#include "support/proxy_v2.hpp"

using namespace tavrin;
using http::ProxyParse;
using test::proxy_v2;

namespace {

TEST(TrustedProxies, MatchesAddressesAndBlocksOfBothFamilies) {
    struct Case {
        std::string_view list;
        std::string_view peer;
        bool trusted;
    };
    const Case cases[] = {
        // Nobody by default.
        {"", "127.0.0.1", false},
        {"  ", "127.0.0.1", false},
        // A single address is itself and nothing else.
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        // Block edges: the first and last address in, their neighbours out.
        {"10.0.0.0/8", "10.0.0.0", true},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"192.168.4.0/23", "192.168.5.200", true},
        {"192.168.4.0/23", "192.168.6.1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"fc00::/7", "fdff::1", true},  // a prefix inside a byte
        {"fc00::/7", "fe00::1", false},
        // Prefix 0 and the full length.
        {"0.0.0.0/0", "203.0.113.7", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "203.0.113.7", true},
        {"203.0.113.7/32", "203.0.113.7", true},
        {"203.0.113.7/32", "203.0.113.6", false},
        {"2001:db8::7/128", "2001:db8::7", true},
        {"2001:db8::7/128", "2001:db8::6", false},
        // IPv4-mapped IPv6, in the list or as the peer, is the IPv4 address.
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        // Several entries, with blanks around them.
        {"127.0.0.1, 10.0.0.0/8 ,::1", "10.9.9.9", true},
        {"127.0.0.1, 10.0.0.0/8 ,::1", "::1", true},
        {"127.0.0.1, 10.0.0.0/8 ,::1", "172.16.0.1", false},
        // What is not an address is in no block.
        {"0.0.0.0/0", "", false},
        {"::/0", "localhost", false},
        {"::/0", "10.0.0.1:80", false},
    };
    for (const auto& c : cases) {
        auto list = TrustedProxies::parse(c.list);
        ASSERT_TRUE(list.ok()) << c.list << ": " << list.error().message;
        EXPECT_EQ(list->contains(c.peer), c.trusted) << c.list << " / " << c.peer;
    }
}

TEST(TrustedProxies, MalformedEntriesAreNamed) {
    struct Case {
        std::string_view list;
        std::string_view named;  // the text the error must hold
    };
    const Case cases[] = {
        {"10.0.0.0/33", "\"10.0.0.0/33\""},
        {"::/129", "\"::/129\""},
        {"10.0.0.0/", "\"10.0.0.0/\""},
        {"10.0.0.0/-1", "\"10.0.0.0/-1\""},
        {"10.0.0.0/+8", "\"10.0.0.0/+8\""},
        {"10.0.0.0/8/8", "\"10.0.0.0/8/8\""},
        {"10.0.0.0 /8", "\"10.0.0.0 /8\""},
        {"10.0.0", "\"10.0.0\""},
        {"256.0.0.1", "\"256.0.0.1\""},
        {"010.0.0.1", "\"010.0.0.1\""},
        {"loadbalancer.local", "\"loadbalancer.local\""},
        {"fe80::1%eth0", "\"fe80::1%eth0\""},
        {"[::1]", "\"[::1]\""},
        {"127.0.0.1:8080", "\"127.0.0.1:8080\""},
        // The second entry is named, not the first.
        {"127.0.0.1,10.0.0.0/88", "\"10.0.0.0/88\""},
        // Host bits past the prefix: a mistyped block, shown as it stands.
        {"10.1.0.0/8", "10.0.0.0/8"},
        {"2001:db8::1/64", "2001:db8::/64"},
        {"127.0.0.1,", "empty entry"},
        {",127.0.0.1", "empty entry"},
        {"127.0.0.1,,::1", "empty entry"},
    };
    for (const auto& c : cases) {
        auto list = TrustedProxies::parse(c.list);
        ASSERT_FALSE(list.ok()) << c.list;
        EXPECT_NE(list.error().message.find(c.named), std::string::npos)
            << c.list << ": " << list.error().message;
    }
}

std::string bytes(std::initializer_list<int> v) {
    std::string out;
    for (int b : v) out += static_cast<char>(b);
    return out;
}

const std::string kRequest = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(ProxyHeader, ReadsTheTcpClientOrKeepsThePeer) {
    struct Case {
        const char* name;
        std::string header;
        std::string_view client;  // "" keeps the connection's peer
        std::uint16_t port;
    };
    const std::string v4_block = bytes({203, 0, 113, 7, 10, 0, 0, 2, 0xc8, 0x22, 0x1f, 0x90});
    const Case cases[] = {
        {"tcp4", test::proxy_v2_tcp4("203.0.113.7", 51234), "203.0.113.7", 51234},
        {"tcp6", test::proxy_v2_tcp6("2001:db8::7", 443), "2001:db8::7", 443},
        // A balancer listening on both families maps IPv4 clients into IPv6.
        {"tcp6 mapped", test::proxy_v2_tcp6("::ffff:198.51.100.9", 40000), "198.51.100.9", 40000},
        {"port 0 and 65535", test::proxy_v2_tcp4("192.0.2.1", 65535), "192.0.2.1", 65535},
        // Extra fields (here the server name a TLS client asked for) follow
        // the addresses and are skipped.
        {"with fields", proxy_v2(1, 0x11, v4_block + bytes({0x02, 0, 3}) + "abc"), "203.0.113.7",
         51234},
        {"local", test::proxy_v2_local(), "", 0},
        // LOCAL ignores whatever addresses it carries.
        {"local with addresses", proxy_v2(0, 0x11, v4_block), "", 0},
        {"unspec", proxy_v2(1, 0x00, ""), "", 0},
        {"unix", proxy_v2(1, 0x31, std::string(216, 'u')), "", 0},
        {"udp4", proxy_v2(1, 0x12, v4_block), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = http::parse_proxy_header(c.header + kRequest);
        ASSERT_EQ(h.outcome, ProxyParse::complete) << h.problem;
        EXPECT_EQ(h.size, c.header.size());
        EXPECT_EQ(h.client_address, c.client);
        EXPECT_EQ(h.client_port, c.port);
        // The header alone, without the request after it, reads the same.
        EXPECT_EQ(http::parse_proxy_header(c.header).size, c.header.size());
    }
}

TEST(ProxyHeader, PrefixesNeedMoreAndOtherBytesAreNoHeader) {
    const std::string header = test::proxy_v2_tcp4("203.0.113.7", 51234);
    for (std::size_t n = 0; n < header.size(); ++n)
        EXPECT_EQ(http::parse_proxy_header(header.substr(0, n)).outcome, ProxyParse::need_more)
            << n << " bytes";

    for (std::string not_header : {kRequest, std::string("\r\n\r\nGET"),
                                   std::string("\r\n\r\n\0\r\nQUIT\r", 12), std::string("x")}) {
        EXPECT_EQ(http::parse_proxy_header(not_header).outcome, ProxyParse::not_proxy)
            << not_header;
    }
    // A lone line break may still start either.
    EXPECT_EQ(http::parse_proxy_header("\r\n").outcome, ProxyParse::need_more);
}

TEST(ProxyHeader, MalformedHeadersAreRefusedAsSoonAsTheyShow) {
    const std::string signature(http::kProxySignature);
    const std::string v4_block = bytes({203, 0, 113, 7, 10, 0, 0, 2, 0xc8, 0x22, 0x1f, 0x90});
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        // Judged from the 13th and 14th bytes, before the length is in.
        {"version 1 byte", signature + bytes({0x11})},
        {"version 3", signature + bytes({0x31})},
        {"command 2", signature + bytes({0x22})},
        {"family 4", signature + bytes({0x21, 0x41})},
        {"protocol 3", signature + bytes({0x21, 0x13})},
        {"too long", signature + bytes({0x21, 0x11, 0x07, 0xf1})},
        {"v4 block short", proxy_v2(1, 0x11, v4_block.substr(0, 11))},
        {"v6 block short", proxy_v2(1, 0x21, std::string(35, '\0'))},
        {"v4 block empty", proxy_v2(1, 0x11, "")},
    };
    for (const auto& c : cases) {
        auto h = http::parse_proxy_header(c.input);
        EXPECT_EQ(h.outcome, ProxyParse::malformed) << c.name;
        EXPECT_FALSE(h.problem.empty()) << c.name;
    }
    // The longest header allowed is read whole.
    std::string longest =
        proxy_v2(1, 0x11, v4_block + std::string(http::kProxyHeaderMax - 16 - 12, 'x'));
    EXPECT_EQ(http::parse_proxy_header(longest).outcome, ProxyParse::complete);
    EXPECT_EQ(longest.size(), http::kProxyHeaderMax);
}

}  // namespace
