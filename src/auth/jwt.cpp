/*
 * Builds and checks compact signed tokens, holding no state between calls. Signing encodes header
 * and claims, then appends the MAC of that text. Verification splits the token, reads the
 * algorithm from the header, recomputes the MAC over the received text, and only then decodes the
 * claims and tests their dates. The first stage that fails ends the check with its own error.
 */
#include "auth/jwt.hpp"

#include "auth/base64.hpp"
#include "auth/digest.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <limits>

namespace tavrin::auth {

namespace json = boost::json;

namespace {

// Views into the token passed to split, valid only while that text lives. For "a.b.c" signed_text
// is "a.b": the MAC covers the encoded parts, not the decoded JSON.
struct Parts {
    std::string_view header, payload, signature, signed_text;
};

Result<Parts> split(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return make_error("token is malformed: not three parts");
    const auto second = token.find('.', first + 1);
    // Exactly two dots are required. Empty parts pass here; an empty header fails later, as it is
    // not a JSON object.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return make_error("token is malformed: not three parts");
    }
    return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1),
                 token.substr(second + 1), token.substr(0, second)};
}

Result<json::object> decode_object(std::string_view part, const char* what) {
    auto bytes = base64url_decode(part);
    if (!bytes) {
        return make_error(std::string("token is malformed: ") + what + ": " +
                          bytes.error().message);
    }
    boost::system::error_code ec;
    json::value v = json::parse(*bytes, ec);
    if (ec || !v.is_object()) {
        return make_error(std::string("token is malformed: ") + what + " is not a JSON object");
    }
    return std::move(v.as_object());
}

// A missing or non-string "alg" ends like an unknown one. Names match exactly, so "hs256" is
// refused.
Result<HashAlg> alg_of(const json::object& header) {
    const auto* alg = header.if_contains("alg");
    if (alg != nullptr && alg->is_string()) {
        const auto& name = alg->get_string();
        if (name == "HS256") return HashAlg::sha256;
        if (name == "HS384") return HashAlg::sha384;
        if (name == "HS512") return HashAlg::sha512;
    }
    return make_error("token is unverifiable: signing method is not HMAC");
}

// Casting a double outside the int64 range is undefined, so the bounds are tested first. -2^63
// itself is representable, hence "<" below. floor takes -1.5 to -2, where a bare cast would give
// -1.
std::int64_t clamp_seconds(double d) {
    constexpr double kMax = 9223372036854775807.0;  // rounds up to 2^63
    if (d >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (d < -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::floor(d));
}

}  // namespace

Result<std::string> SignHS256(const json::object& claims, std::string_view key) {
    if (key.empty()) return make_error("token signing key is empty");
    std::string text = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    text += '.';
    text += base64url_encode(json::serialize(claims));
    auto mac = hmac(HashAlg::sha256, key, text);
    if (!mac) return mac.error();
    text += '.';
    text += base64url_encode(*mac);
    return text;
}

Result<json::object> VerifyHMAC(std::string_view token, std::string_view key, Time now) {
    // HMAC itself works with an empty key, and anyone could compute such a signature.
    if (key.empty()) return make_error("token signing key is empty");
    auto parts = split(token);
    if (!parts) return parts.error();
    auto header = decode_object(parts->header, "header");
    if (!header) return header.error();
    auto alg = alg_of(*header);
    if (!alg) return alg.error();
    auto signature = base64url_decode(parts->signature);
    if (!signature) {
        return make_error("token is malformed: signature: " + signature.error().message);
    }
    auto expected = hmac(*alg, key, parts->signed_text);
    if (!expected) return expected.error();
    if (!equal_constant_time(*signature, *expected)) {
        return make_error("token signature is invalid");
    }

    auto claims = decode_object(parts->payload, "claims");
    if (!claims) return claims.error();
    auto exp = NumericDateClaim(*claims, "exp");
    if (!exp) return exp.error();
    auto nbf = NumericDateClaim(*claims, "nbf");
    if (!nbf) return nbf.error();
    // An absent claim arrives as nullopt and is skipped, so a token without `exp` passes;
    // requiring one is left to the caller.
    auto times = CheckTimeClaims(*exp, *nbf, now);
    if (!times) return times.error();
    return std::move(*claims);
}

Result<std::optional<std::int64_t>> NumericDateClaim(const json::object& claims,
                                                     std::string_view name) {
    const auto* v = claims.if_contains(name);
    if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
    if (v->is_int64()) return std::optional<std::int64_t>{v->get_int64()};
    // The parser yields uint64 only for integers above the int64 range, so parsed values here
    // clamp to its maximum.
    if (v->is_uint64()) {
        return std::optional<std::int64_t>{clamp_seconds(static_cast<double>(v->get_uint64()))};
    }
    if (v->is_double()) return std::optional<std::int64_t>{clamp_seconds(v->get_double())};
    return make_error("token is malformed: " + std::string(name) + " is not a number");
}

Status CheckTimeClaims(std::optional<std::int64_t> exp, std::optional<std::int64_t> nbf, Time now) {
    // Whole seconds and the microseconds past them; comparing in two steps
    // avoids overflow for dates near the ends of the int64 range.
    const auto us = now.time_since_epoch().count();
    std::int64_t secs = us / 1000000;
    std::int64_t frac = us % 1000000;
    // Division rounds toward zero, so times before 1970 need a correction: -1 microsecond gives 0
    // and -1, which becomes second -1 plus 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    // With `exp` 100, 100.000000 passes and 100.000001 is expired. `nbf` needs no fraction:
    // 99.999999 has second 99, already below 100.
    if (exp && (secs > *exp || (secs == *exp && frac > 0))) return make_error("token has expired");
    if (nbf && secs < *nbf) return make_error("token is not valid yet");
    return {};
}

}  // namespace tavrin::auth
