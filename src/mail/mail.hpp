// Outgoing mail: the temporary password of a new staff account and the
// password-reset code. One message to one recipient per call, over SMTP with
// AUTH PLAIN.
#pragma once

#include "core/result.hpp"

#include <string>

namespace tavrin::mail {

struct Config {
    std::string host;
    std::string port;
    bool secure = false;  // TLS from the first byte; otherwise STARTTLS when offered
    std::string user;
    std::string password;
    std::string from;

    // Host, port, user and password all set.
    bool Enabled() const;
    // `from`, or the user name when it is empty.
    std::string fromAddr() const;

    // Synchronous; gives up after 30 s connecting or 60 s in all. On failure
    // the error is libcurl's own text.
    Status Send(const std::string& to, const std::string& subject,
                const std::string& html_body) const;
};

// Read once at start-up from MAIL_HOST, MAIL_PORT, MAIL_SECURE,
// MAIL_AUTH_USER, MAIL_AUTH_PASS and MAIL_FROM.
Config LoadConfigFromEnv();

}  // namespace tavrin::mail
