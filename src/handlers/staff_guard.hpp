// The staff guard and the per-request staff values behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

// Middleware for the staff group. Besides the token itself it checks that
// the account still exists and is active (cached for a few seconds), so a
// locked account loses access at once rather than when its token expires.
http::Middleware RequireStaff(app::Services& s,
                              std::chrono::milliseconds cache_for = std::chrono::seconds(3));

// The caller's staff id, or 0 when the request carries none.
std::uint64_t StaffIDFromCtx(const http::Request& req);

// True when the caller's e-mail equals SUPER_ADMIN_EMAIL (never when unset).
bool isSuperAdmin(const http::Request& req);

}  // namespace tavrin::handlers
