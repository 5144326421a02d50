// Where and how a message travels: the server's URL and how much TLS to
// insist on.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::mail {

struct Config;

enum class Tls {
    implicit,           // smtps: TLS from the first byte
    starttls_required,  // plain connection that must be upgraded before AUTH
    starttls_optional,  // upgraded when the server offers it
};

struct Transport {
    std::string url;
    Tls tls;
};

// "localhost" or an IPv4 address in 127.0.0.0/8 or ::1 (also written as
// an IPv4-mapped address). Names are not resolved.
bool is_loopback_host(std::string_view host);

// "host:port", with an IPv6 literal host in brackets.
std::string server_address(std::string_view host, std::string_view port);

// Without `secure`, the password may travel unencrypted only to a loopback
// host; to any other host STARTTLS is required, so that a server that does
// not offer it fails the send instead of receiving the credentials in clear.
Transport plan_transport(const Config& config);

}  // namespace tavrin::mail
