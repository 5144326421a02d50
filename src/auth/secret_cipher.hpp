// Enciphering of outside credentials kept in the database (GitHub access
// tokens, the portal's bearer token): AES-256-GCM under a key derived from
// JWT_SECRET, written as standard Base64 of nonce ‖ ciphertext ‖ tag.
// Changing JWT_SECRET makes every earlier text undecipherable.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace tavrin::auth {

// A fresh random nonce per call, so equal texts encipher differently.
Result<std::string> EncryptSecret(std::string_view plain);

Result<std::string> DecryptSecret(std::string_view enciphered);

}  // namespace tavrin::auth
