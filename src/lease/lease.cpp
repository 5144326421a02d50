#include "lease/lease.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <random>

#include "core/log.hpp"

namespace tavrin::lease {

namespace {

constexpr std::size_t kHolderMax = 64;
// Room left after process_holder() for claim_holder()'s "#" and number.
constexpr std::size_t kClaimRoom = 12;

// Whether the row is taken is decided once, from the row as it was (expired,
// or ours already), and kept in a session variable for both assignments:
// MariaDB applies the assignments of ON DUPLICATE KEY UPDATE left to right,
// each seeing the ones before it, unless the server's sql_mode has
// SIMULTANEOUS_ASSIGNMENT, so a condition read from the columns would hold
// in one mode only. Both decisions use the one NOW(6) of the statement.
//
// The affected-row count says who won: 1 inserted, 2 changed, 0 left as it
// was (another holder's lease runs). That holds because connections do not
// ask for found rows (CLIENT_FOUND_ROWS), and a renewal always changes the
// row, its new expiry being later than the last.
constexpr std::string_view kAcquire =
    "INSERT INTO `leases` (name, holder, expires_at) VALUES (?, ?, NOW(6) + INTERVAL ? "
    "MICROSECOND) ON DUPLICATE KEY UPDATE holder = IF(@lease_taken := (expires_at < NOW(6) OR "
    "holder = VALUES(holder)), VALUES(holder), holder), expires_at = IF(@lease_taken, "
    "VALUES(expires_at), expires_at)";

db::Params acquire_params(std::string_view name, std::string_view holder,
                          std::chrono::milliseconds ttl) {
    return {std::string(name), std::string(holder),
            static_cast<std::int64_t>(std::chrono::microseconds(ttl).count())};
}

Result<bool> taken(const Result<db::ExecResult>& r) {
    if (!r) return r.error();
    return r->affected_rows > 0;
}

std::string random_suffix() {
    std::random_device rd;
    return fmt::format("{:08x}", rd());
}

}  // namespace

Result<bool> try_acquire(db::Database& db, std::string_view name, std::string_view holder,
                         std::chrono::milliseconds ttl) {
    return taken(db.exec(kAcquire, acquire_params(name, holder, ttl)));
}

Result<bool> try_acquire(db::Connection& c, std::string_view name, std::string_view holder,
                         std::chrono::milliseconds ttl) {
    return taken(c.exec(kAcquire, acquire_params(name, holder, ttl)));
}

Result<bool> release(db::Database& db, std::string_view name, std::string_view holder) {
    auto r = db.exec("DELETE FROM `leases` WHERE name = ? AND holder = ?",
                     {std::string(name), std::string(holder)});
    if (!r) return r.error();
    return r->affected_rows > 0;
}

std::string compose_holder(std::string_view host, long pid, std::string_view suffix) {
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false alarm) on
    // a literal + std::string chain here in optimised builds.
    std::string tail(1, ':');
    tail += std::to_string(pid);
    tail += '/';
    tail += suffix;
    const std::size_t room = kHolderMax - kClaimRoom;
    if (tail.size() >= room) return tail.substr(0, room);
    return std::string(host.substr(0, room - tail.size())) + tail;
}

const std::string& process_holder() {
    static const std::string holder = [] {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        return compose_holder(host, static_cast<long>(::getpid()), random_suffix());
    }();
    return holder;
}

std::string claim_holder() {
    static std::atomic<std::uint64_t> next{0};
    return process_holder() + "#" + std::to_string(++next);
}

// --- Held ----------------------------------------------------------------

Result<std::unique_ptr<Held>> Held::take(db::Database& db, std::string name, std::string holder,
                                         std::chrono::milliseconds ttl) {
    auto taken = try_acquire(db, name, holder, ttl);
    if (!taken) return taken.error();
    if (!*taken) return std::unique_ptr<Held>();
    return std::unique_ptr<Held>(new Held(db, std::move(name), std::move(holder), ttl));
}

Held::Held(db::Database& db, std::string name, std::string holder, std::chrono::milliseconds ttl)
    : db_(db),
      name_(std::move(name)),
      holder_(std::move(holder)),
      ttl_(ttl),
      keeper_([this](std::stop_token stop) { keep(stop); }) {}

Held::~Held() {
    release();
}

void Held::keep(std::stop_token stop) {
    const auto every = std::max(ttl_ / 3, std::chrono::milliseconds(1));
    for (;;) {
        {
            std::unique_lock lk(mu_);
            if (cv_.wait_for(lk, stop, every, [] { return false; })) return;
            if (stop.stop_requested()) return;
        }
        auto kept = renew(db_, name_, holder_, ttl_);
        if (!kept) {
            // Tried again at the next third: the lease still runs for two.
            log::error("lease {}: extending failed: {}", name_, kept.error().message);
        } else if (!*kept) {
            lost_ = true;
            log::error("lease {}: expired and taken by another holder while {} still ran", name_,
                       holder_);
            return;
        }
    }
}

void Held::keep_until_expiry() {
    keep_after_ = true;
    release();
}

void Held::release() {
    if (released_.exchange(true)) return;
    keeper_.request_stop();
    if (keeper_.joinable()) keeper_.join();
    if (lost_ || keep_after_) return;
    // A failed release is logged and harmless beyond a delay: the lease
    // ends by itself within its time to live.
    if (auto gone = lease::release(db_, name_, holder_); !gone)
        log::error("lease {}: giving it up failed: {}", name_, gone.error().message);
}

}  // namespace tavrin::lease
