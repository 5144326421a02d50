// Base64 in the two alphabets the server meets: standard with padding (stored
// enciphered secrets) and URL-safe without padding (token parts).
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace tavrin::auth {

std::string base64_encode(std::string_view bytes);
// Strict: a length that is a multiple of four, padding only at the end, no
// line breaks, and unused low bits of the last symbol zero, so that every
// byte string has exactly one accepted text.
Result<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Strict as above, without padding: any "=" is refused.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace tavrin::auth
