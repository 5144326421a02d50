#include "mail/mail.hpp"

#include "core/settings.hpp"

#include <string_view>

namespace tavrin::mail {

namespace {

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string trimmed_env(const char* name) {
    return std::string(trim_space(settings::env(name)));
}

bool equals_true_any_case(std::string_view v) {
    constexpr std::string_view kTrue = "true";
    if (v.size() != kTrue.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
        if (c != kTrue[i]) return false;
    }
    return true;
}

// .env writers often quote the password; the quotes are not part of it.
std::string strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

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
    c.secure = equals_true_any_case(settings::env("MAIL_SECURE"));
    c.user = trimmed_env("MAIL_AUTH_USER");
    c.password = strip_quotes(trim_space(settings::env("MAIL_AUTH_PASS")));
    c.from = trimmed_env("MAIL_FROM");
    return c;
}

}  // namespace tavrin::mail
