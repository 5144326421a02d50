#include "handlers/staff_guard.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "auth/token.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace tavrin::handlers {

namespace {

// Remembers for a short while whether an account may use its tokens, so the
// guard costs one lookup per account every few seconds, not per request.
class AccountStateCache {
  public:
    AccountStateCache(db::Database& db, std::chrono::milliseconds ttl) : db_(db), ttl_(ttl) {}

    // The remembered state, or nothing when it must be looked up.
    std::optional<bool> cached(std::uint64_t staff_id) {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lk(mu_);
        auto it = entries_.find(staff_id);
        if (it != entries_.end() && now - it->second.checked < ttl_) return it->second.active;
        return std::nullopt;
    }

    Result<bool> active(std::uint64_t staff_id) {
        if (auto known = cached(staff_id)) return *known;
        auto now = std::chrono::steady_clock::now();
        auto rows = db_.query("SELECT is_active FROM staff_accounts WHERE id = ?", {staff_id});
        if (!rows) return rows.error();
        bool ok = !rows->empty() && db::as_bool(rows->rows[0][0]);
        std::lock_guard lk(mu_);
        if (entries_.size() > 10000) entries_.clear();
        entries_[staff_id] = {ok, now};
        return ok;
    }

  private:
    struct Entry {
        bool active;
        std::chrono::steady_clock::time_point checked;
    };
    db::Database& db_;
    std::chrono::milliseconds ttl_;
    std::mutex mu_;
    std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace

http::Middleware RequireStaff(app::Services& s, std::chrono::milliseconds cache_for) {
    auto cache = std::make_shared<AccountStateCache>(s.db, cache_for);
    return [cache](http::Request& req) -> std::optional<http::Response> {
        std::string_view header = req.header("Authorization");
        constexpr std::string_view kPrefix = "Bearer ";
        if (header.empty() || !header.starts_with(kPrefix)) return http::error(401, "Unauthorized");
        auto claims = auth::ParseToken(trim_ascii_space(header.substr(kPrefix.size())));
        if (!claims) return http::error(401, "Invalid or expired token");
        // The guard runs on the I/O thread; only a cache miss, which needs
        // the database, moves the request to a worker.
        std::optional<bool> known = cache->cached(claims->staff_id);
        if (!known && req.on_io_thread) return http::needs_worker();
        auto active = known ? Result<bool>(*known) : cache->active(claims->staff_id);
        if (!active) return http::error(500, active.error().message);
        if (!*active) return http::error(401, "Invalid or expired token");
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
