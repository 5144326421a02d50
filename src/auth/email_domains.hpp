#pragma once

#include <string_view>

#include "core/result.hpp"
#include "db/database.hpp"

namespace tavrin::auth {

// True when the address may hold a staff account: its domain is on the
// active allow-list. While the list is empty only SUPER_ADMIN_EMAIL may, so
// a fresh install can bootstrap its administrator without opening staff
// access to every address on the internet.
Result<bool> IsEmailDomainAllowed(db::Database& db, std::string_view email);

}  // namespace tavrin::auth
