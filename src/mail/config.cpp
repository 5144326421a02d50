/*
 * Builds the mail settings from the environment at start-up and answers whether they suffice for
 * sending and which address mail comes from.
 */
#include "mail/mail.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"

#include <string_view>

namespace tavrin::mail {

namespace {

std::string trimmed_env(const char* name) {
    return std::string(trim_ascii_space(settings::env(name)));
}

// .env writers often quote the password; the quotes are not part of it.
std::string strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// `from` is not needed here, because fromAddr() falls back to the user name.
bool Config::Enabled() const {
    return !host.empty() && !port.empty() && !user.empty() && !password.empty();
}

std::string Config::fromAddr() const {
    return from.empty() ? user : from;
}

Config LoadConfigFromEnv() {
    Config c;
    c.host = trimmed_env("MAIL_HOST");
    c.port = trimmed_env("MAIL_PORT");
    c.secure = to_lower_ascii(settings::env("MAIL_SECURE")) == "true";
    c.user = trimmed_env("MAIL_AUTH_USER");
    // Trimmed before the quotes go, so spaces inside them survive: `" pw "` keeps one space on
    // each side of pw.
    c.password = strip_quotes(trim_ascii_space(settings::env("MAIL_AUTH_PASS")));
    c.from = trimmed_env("MAIL_FROM");
    return c;
}

}  // namespace tavrin::mail
