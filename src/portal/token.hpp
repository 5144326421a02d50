// The portal token in force: the one the super-administrator stored (kept
// enciphered in system_settings) or else QLDT_TOKEN from the environment.
// The token is a credential: it is never logged.
#pragma once

#include <string>

#include "core/result.hpp"
#include "db/database.hpp"

namespace tavrin::portal {

inline constexpr const char* kTokenSettingKey = "QLDT_TOKEN";

// Never fails: a failed or empty lookup gives the environment's value (read
// afresh on each call, possibly empty). A stored value that does not
// decipher (kept in clear before enciphering, or under an earlier key) is
// used as it is.
std::string GetQldtToken(db::Database& db);

// Stores `token` exactly as given (enciphered; an empty token as the empty
// text, which hands control back to the environment). The error's text is
// the store's.
Status SaveQldtToken(db::Database& db, const std::string& token);

}  // namespace tavrin::portal
