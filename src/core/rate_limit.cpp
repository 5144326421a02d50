/*
 * Holds an entry per key with its window's start and count, plus a list of the same keys ordered
 * by window start. Each entry remembers its place in the list, so both are removed together
 * without a search. Expired entries go when their key is next looked up or when room is needed.
 * current() and add_locked() expect the mutex to be held.
 */
#include "core/rate_limit.hpp"

namespace tavrin {

RateLimiter::RateLimiter(std::size_t limit, std::chrono::seconds window, std::size_t max_keys)
    : limit_(limit), window_(window), max_keys_(max_keys == 0 ? 1 : max_keys) {}

RateLimiter::Entry* RateLimiter::current(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (now - it->second.window_start >= window_) {
        oldest_first_.erase(it->second.age);
        entries_.erase(it);
        return nullptr;
    }
    return &it->second;
}

RateLimiter::Clock::duration RateLimiter::wait_of(const Entry& e, Clock::time_point now) const {
    if (e.count < limit_) return Clock::duration::zero();
    // With a 60 s window begun at 100, a full key asking at 130 waits 30 s. current() has already
    // removed expired entries, so this stays positive.
    return e.window_start + window_ - now;
}

RateLimiter::Clock::duration RateLimiter::wait_for(const std::string& key, Clock::time_point now) {
    if (limit_ == 0) return Clock::duration::zero();
    std::lock_guard lk(mu_);
    auto* e = current(key, now);
    return e ? wait_of(*e, now) : Clock::duration::zero();
}

void RateLimiter::add(const std::string& key, Clock::time_point now) {
    if (limit_ == 0) return;
    std::lock_guard lk(mu_);
    add_locked(key, now);
}

void RateLimiter::add_locked(const std::string& key, Clock::time_point now) {
    if (auto* e = current(key, now)) {
        ++e->count;
        return;
    }
    while (entries_.size() >= max_keys_ && !oldest_first_.empty()) {
        // The map entry goes first, because the key is read from the list node that pop_front
        // destroys. An evicted key loses its count.
        entries_.erase(oldest_first_.front());
        oldest_first_.pop_front();
    }
    oldest_first_.push_back(key);
    entries_.emplace(key, Entry{now, 1, std::prev(oldest_first_.end())});
}

RateLimiter::Clock::duration RateLimiter::take(const std::string& key, Clock::time_point now) {
    if (limit_ == 0) return Clock::duration::zero();
    // One lock covers both check and count, so two threads cannot both take the last place.
    std::lock_guard lk(mu_);
    if (auto* e = current(key, now)) {
        auto wait = wait_of(*e, now);
        if (wait > Clock::duration::zero()) return wait;
    }
    add_locked(key, now);
    return Clock::duration::zero();
}

void RateLimiter::forget(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    oldest_first_.erase(it->second.age);
    entries_.erase(it);
}

std::size_t RateLimiter::keys() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

long retry_after_seconds(RateLimiter::Clock::duration wait) {
    // Rounds up so a client does not return early: 1.2 s becomes 2.
    auto s = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return s < 1 ? 1 : static_cast<long>(s);
}

}  // namespace tavrin
