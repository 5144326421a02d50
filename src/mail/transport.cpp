/*
 * Chooses the URL and the TLS demand for a mail server from its configured host, port and `secure`
 * flag. Only the spelling of the host decides whether it counts as loopback.
 */
#include "mail/transport.hpp"

#include "mail/mail.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tavrin::mail {

namespace {

// Only `a` is folded, so `b` must be given in lower case.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (equals_ascii_nocase(host, "localhost")) return true;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

std::string server_address(std::string_view host, std::string_view port) {
    std::string out;
    // A colon marks an IPv6 literal: "::1" and "465" give "[::1]:465", where the port stays
    // distinct.
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(port);
    return out;
}

Transport plan_transport(const Config& config) {
    const std::string address = server_address(config.host, config.port);
    if (config.secure) return {"smtps://" + address, Tls::implicit};
    return {"smtp://" + address,
            is_loopback_host(config.host) ? Tls::starttls_optional : Tls::starttls_required};
}

}  // namespace tavrin::mail
