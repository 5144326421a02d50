// Staff tokens: the bearer credential that staff carry on every request to
// the staff routes. Valid for seven days; the account is not looked up.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::auth {

struct StaffClaims {
    std::uint64_t staff_id = 0;
    std::string email;
    std::optional<std::int64_t> exp, iat, nbf;
};

inline constexpr std::int64_t kStaffTokenLifetimeSeconds = 7 * 24 * 3600;

// Signed with the current JWT_SECRET; fails while the secret is empty.
Result<std::string> IssueToken(std::uint64_t staff_id, const std::string& email);

// Fails for a malformed or badly signed token, an expired or not yet valid
// one, a `staffId` that is not a non-negative integer, and a missing or empty
// `email` (which keeps OAuth state tokens, signed with the same key but
// without an address, from passing as staff tokens).
Result<StaffClaims> ParseToken(std::string_view token);

// The OAuth state token ties a GitHub callback to the staff member who asked
// for the authorize address. Same key and algorithm as the staff token, but
// no `email`, so it never passes the staff guard.
struct GitHubOAuthStateClaims {
    std::uint64_t staff_id = 0;
    std::int64_t exp = 0, iat = 0;
};

inline constexpr std::int64_t kOAuthStateLifetimeSeconds = 15 * 60;

Result<std::string> IssueGitHubOAuthState(std::uint64_t staff_id);

// The staff id of a well-signed, unexpired state token; "invalid oauth
// state" when it carries no staff id (or 0).
Result<std::uint64_t> ParseGitHubOAuthState(std::string_view token);

}  // namespace tavrin::auth
