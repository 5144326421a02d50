/*
 * Judges staff tokens by their account's active flag and latest password change. The cache stores
 * the policy, not the verdict, so tokens of one account with different issue times share an entry.
 * A failed database read comes back as an error, not a refusal. The mutex is released while the
 * database is read, and a generation count tells whether an entry was dropped meanwhile.
 */
#include "accounts/access.hpp"

namespace tavrin::accounts {

bool may_use_token(const std::optional<TokenPolicy>& account, std::optional<std::int64_t> iat) {
    if (!account || !account->active) return false;
    if (!account->password_changed_s) return true;
    // With a change at second 1000, iat 1000 passes, while 999 or no iat is refused.
    return iat && *iat >= *account->password_changed_s;
}

Result<std::optional<TokenPolicy>> read_token_policy(db::Database& db, std::uint64_t staff_id) {
    auto rows = db.query("SELECT is_active, password_changed_at FROM staff_accounts WHERE id = ?",
                         {staff_id});
    if (!rows) return rows.error();
    // A missing account is a successful read without a policy, which may_use_token refuses.
    if (rows->empty()) return std::optional<TokenPolicy>{};
    TokenPolicy p;
    p.active = db::as_bool(rows->rows[0][0]);
    if (auto at = db::as_time(rows->rows[0][1]))
        p.password_changed_s =
            std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count();
    return std::optional<TokenPolicy>(p);
}

Result<bool> may_connect(db::Database& db, std::uint64_t staff_id,
                         std::optional<std::int64_t> iat) {
    auto policy = read_token_policy(db, staff_id);
    if (!policy) return policy.error();
    return may_use_token(*policy, iat);
}

std::optional<bool> TokenPolicyCache::cached(std::uint64_t staff_id,
                                             std::optional<std::int64_t> iat) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    auto it = entries_.find(staff_id);
    if (it == entries_.end() || now - it->second.read >= ttl_) return std::nullopt;
    return may_use_token(it->second.policy, iat);
}

Result<bool> TokenPolicyCache::check(std::uint64_t staff_id, std::optional<std::int64_t> iat,
                                     std::optional<std::chrono::milliseconds> max_age) {
    auto age = max_age.value_or(ttl_);
    // Taken before the query, so an entry's age is never understated.
    auto started = std::chrono::steady_clock::now();
    std::uint64_t generation;
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(staff_id);
        if (it != entries_.end() && started - it->second.read < age)
            return may_use_token(it->second.policy, iat);
        generation = generation_;
    }
    auto policy = read_token_policy(db_, staff_id);
    if (!policy) return policy.error();
    std::lock_guard lk(mu_);
    // A forget() during the read means the value may predate a change.
    if (generation == generation_) {
        // Clearing everything bounds the map at 10001 entries and costs only rereads.
        if (entries_.size() > 10000) entries_.clear();
        entries_[staff_id] = {*policy, started};
    }
    return may_use_token(*policy, iat);
}

void TokenPolicyCache::forget(std::uint64_t staff_id) {
    // drop() has released the mutex before the hook runs, so the hook may call the cache.
    drop(staff_id);
    if (on_forget_) on_forget_(staff_id);
}

void TokenPolicyCache::drop(std::uint64_t staff_id) {
    std::lock_guard lk(mu_);
    entries_.erase(staff_id);
    // Counted even without an entry, since a first read may be under way.
    ++generation_;
}

}  // namespace tavrin::accounts
