// Whether a staff token may still be used: its account exists, is active,
// and its password was not changed or reset after the token was issued.
// The staff guard and teacher sockets ask the same question here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/result.hpp"
#include "db/database.hpp"

namespace tavrin::accounts {

// What the account says about its tokens; nothing when it does not exist.
struct TokenPolicy {
    bool active = false;
    // Unix seconds (cut down) of the latest password change or reset.
    std::optional<std::int64_t> password_changed_s;
};

// A token issued within the second of a change stays valid: that is the
// token the change itself hands out. A token without an issue time cannot
// be placed after a change, so any change refuses it.
bool may_use_token(const std::optional<TokenPolicy>& account, std::optional<std::int64_t> iat);

Result<std::optional<TokenPolicy>> read_token_policy(db::Database& db, std::uint64_t staff_id);

// The same answer for a token's owner, read from the database.
Result<bool> may_connect(db::Database& db, std::uint64_t staff_id, std::optional<std::int64_t> iat);

// Remembers each account's policy for a short while, so a check costs one
// lookup per account every few seconds rather than one per request.
// Changes made through this process drop their entry at once.
class TokenPolicyCache {
  public:
    TokenPolicyCache(db::Database& db, std::chrono::milliseconds ttl) : db_(db), ttl_(ttl) {}

    // The answer from a fresh enough entry, or nothing when it needs the database.
    std::optional<bool> cached(std::uint64_t staff_id, std::optional<std::int64_t> iat);
    // The answer, from the database when the entry is missing or older
    // than `max_age` (the cache's lifetime by default).
    Result<bool> check(std::uint64_t staff_id, std::optional<std::int64_t> iat,
                       std::optional<std::chrono::milliseconds> max_age = std::nullopt);
    // Drops the account's entry, here and (through the hook) on the other
    // instances of the deployment.
    void forget(std::uint64_t staff_id);
    // Drops it here only: another instance made the change and told.
    void drop(std::uint64_t staff_id);
    // Set once, before the first request.
    void set_on_forget(std::function<void(std::uint64_t)> hook) { on_forget_ = std::move(hook); }

  private:
    struct Entry {
        std::optional<TokenPolicy> policy;
        std::chrono::steady_clock::time_point read;
    };
    db::Database& db_;
    const std::chrono::milliseconds ttl_;
    std::mutex mu_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t generation_ = 0;
    std::function<void(std::uint64_t)> on_forget_;
};

}  // namespace tavrin::accounts
