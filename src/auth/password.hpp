// Staff passwords (bcrypt) and the random texts handed out in their place:
// temporary passwords and password-reset codes.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace tavrin::auth {

// bcrypt only reads the first 72 bytes; longer passwords are refused rather
// than silently cut.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// "$2a$10$" + salt + hash, 60 characters.
Result<std::string> HashPassword(std::string_view password);

// Accepts hashes of versions 2a, 2b and 2y at any cost. Everything else,
// including other crypt schemes a tampered row might hold, is a mismatch.
bool CheckPassword(std::string_view hash, std::string_view password);

// max(n, 8) lowercase hexadecimal digits.
std::string RandomPassword(int n);

// 2n lowercase hexadecimal digits from n random bytes.
std::string RandomToken(int n);

}  // namespace tavrin::auth
