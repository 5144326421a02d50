// The staff guard and the per-request staff values behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

// Middleware for the staff group. Besides the token itself it checks that
// the account still exists and is active and that the token is not older
// than the latest password change (Services::staff_tokens, cached for a few
// seconds), so a locked account or a stolen token loses access at once
// rather than when the token expires. The transport also runs it as soon
// as a request head is read, before any body byte.
http::Middleware RequireStaff(Services& s);

// The caller's staff id, or 0 when the request carries none.
std::uint64_t StaffIDFromCtx(const http::Request& req);

// True when the caller's e-mail equals SUPER_ADMIN_EMAIL (never when unset).
bool isSuperAdmin(const http::Request& req);

}  // namespace tavrin::handlers
