#include "handlers/staff_guard.hpp"

#include <optional>
#include <string>

#include "auth/token.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace tavrin::handlers {

http::Middleware RequireStaff(Services& s) {
    return [&tokens = s.staff_tokens](http::Request& req) -> std::optional<http::Response> {
        std::string_view header = req.header("Authorization");
        constexpr std::string_view kPrefix = "Bearer ";
        if (header.empty() || !header.starts_with(kPrefix)) return http::error(401, "Unauthorized");
        auto claims = auth::ParseToken(trim_ascii_space(header.substr(kPrefix.size())));
        if (!claims) return http::error(401, "Invalid or expired token");
        // The guard runs on the I/O thread; only a cache miss, which needs
        // the database, moves the request to a worker.
        std::optional<bool> known = tokens.cached(claims->staff_id, claims->iat);
        if (!known && req.on_io_thread) return http::needs_worker();
        auto allowed = known ? Result<bool>(*known) : tokens.check(claims->staff_id, claims->iat);
        if (!allowed) return http::error(500, allowed.error().message);
        // A locked or deleted account, or a token from before the latest
        // password change or reset, looks like an expired token.
        if (!*allowed) return http::error(401, "Invalid or expired token");
        req.staff_id = claims->staff_id;
        req.staff_email = claims->email;
        return std::nullopt;
    };
}

std::uint64_t StaffIDFromCtx(const http::Request& req) {
    return req.staff_id.value_or(0);
}

bool isSuperAdmin(const http::Request& req) {
    auto admin = settings::super_admin_email();
    return !admin.empty() && req.staff_email && *req.staff_email == admin;
}

}  // namespace tavrin::handlers
