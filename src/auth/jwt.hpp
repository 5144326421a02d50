// JSON Web Tokens in compact form, signed with HMAC-SHA-2. The staff token
// and the OAuth state token are both built on this; each adds its own claims.
#pragma once

#include "core/result.hpp"
#include "core/time.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::auth {

// Header {"alg":"HS256","typ":"JWT"}; the claims are written in their order.
Result<std::string> SignHS256(const boost::json::object& claims, std::string_view key);

// The claims of a token whose structure, algorithm (HS256, HS384 or HS512 as
// its header names; anything else, "none" included, is refused), signature
// under `key`, and `exp`/`nbf` at `now` all check out. The payload is parsed
// only after the signature verified.
Result<boost::json::object> VerifyHMAC(std::string_view token, std::string_view key, Time now);

// A date claim in whole seconds since 1970: nullopt when absent or null, an
// error when not a number. Fractions are cut to the second below.
Result<std::optional<std::int64_t>> NumericDateClaim(const boost::json::object& claims,
                                                     std::string_view name);

// No leeway. Expired once `now` is after `exp` (a token is still good at the
// very instant exp.000000); not yet valid while `now` is before `nbf`.
Status CheckTimeClaims(std::optional<std::int64_t> exp, std::optional<std::int64_t> nbf, Time now);

}  // namespace tavrin::auth
