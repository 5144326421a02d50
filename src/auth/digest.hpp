// Hashes and MACs over byte strings, and their lowercase hexadecimal form.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace tavrin::auth {

enum class HashAlg { sha256, sha384, sha512 };

std::string hex_lower(std::string_view bytes);

// Raw 32-byte digest.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Raw MAC; an error only when the crypto library fails.
Result<std::string> hmac(HashAlg alg, std::string_view key, std::string_view data);

// Compares in time that depends on the lengths only.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace tavrin::auth
