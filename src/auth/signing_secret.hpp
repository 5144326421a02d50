// The server's one secret (JWT_SECRET): HMAC key of its tokens and key
// material of the secret cipher. Read from the environment at every use so
// that a changed secret takes effect without a restart.
#pragma once

#include "core/result.hpp"

#include <string>

namespace tavrin::auth {

// The secret's bytes; an empty or unset secret is an error, never a key.
Result<std::string> signing_secret();

}  // namespace tavrin::auth
