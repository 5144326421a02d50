#include "auth/token.hpp"

#include "auth/jwt.hpp"
#include "auth/signing_secret.hpp"
#include "core/time.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <utility>

namespace tavrin::auth {

namespace json = boost::json;

namespace {

std::int64_t whole_seconds(Time t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

Result<std::uint64_t> staff_id_of(const json::object& claims) {
    const auto* v = claims.if_contains("staffId");
    if (v != nullptr) {
        if (v->is_uint64()) return v->get_uint64();
        if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    }
    return make_error("token is malformed: staffId is not a non-negative integer");
}

}  // namespace

Result<std::string> IssueToken(std::uint64_t staff_id, const std::string& email) {
    auto key = signing_secret();
    if (!key) return key.error();
    const auto iat = whole_seconds(now());
    json::object claims;
    claims["staffId"] = staff_id;
    claims["email"] = email;
    claims["exp"] = iat + kStaffTokenLifetimeSeconds;
    claims["iat"] = iat;
    return SignHS256(claims, *key);
}

Result<StaffClaims> ParseToken(std::string_view token) {
    auto key = signing_secret();
    if (!key) return key.error();
    auto claims = VerifyHMAC(token, *key, now());
    if (!claims) return claims.error();

    StaffClaims out;
    auto id = staff_id_of(*claims);
    if (!id) return id.error();
    out.staff_id = *id;
    const auto* email = claims->if_contains("email");
    if (email != nullptr && !email->is_null() && !email->is_string()) {
        return make_error("token is malformed: email is not text");
    }
    if (email == nullptr || email->is_null() || email->get_string().empty()) {
        return make_error("token has no email");
    }
    out.email = std::string(email->get_string());
    using DateField = std::pair<const char*, std::optional<std::int64_t>*>;
    for (auto [name, field] : {DateField{"exp", &out.exp}, {"iat", &out.iat}, {"nbf", &out.nbf}}) {
        auto date = NumericDateClaim(*claims, name);
        if (!date) return date.error();
        *field = *date;
    }
    return out;
}

Result<std::string> IssueGitHubOAuthState(std::uint64_t staff_id) {
    auto key = signing_secret();
    if (!key) return key.error();
    const auto iat = whole_seconds(now());
    json::object claims;
    claims["staffId"] = staff_id;
    claims["exp"] = iat + kOAuthStateLifetimeSeconds;
    claims["iat"] = iat;
    return SignHS256(claims, *key);
}

Result<std::uint64_t> ParseGitHubOAuthState(std::string_view token) {
    auto key = signing_secret();
    if (!key) return key.error();
    auto claims = VerifyHMAC(token, *key, now());
    if (!claims) return claims.error();
    if (claims->if_contains("staffId") == nullptr) return make_error("invalid oauth state");
    auto id = staff_id_of(*claims);
    if (!id) return id.error();
    if (*id == 0) return make_error("invalid oauth state");
    return *id;
}

}  // namespace tavrin::auth
