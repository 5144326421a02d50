// Counting events per key in fixed windows (for throttling sign-in, reset
// and provisioning requests). In memory and per process; the table is
// bounded and forgets its oldest keys first, so a flood of new keys cannot
// grow it without limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrin {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // At most `limit` events per key in each `window`; a limit of 0 turns
    // the limiter off (everything is allowed and nothing is kept).
    RateLimiter(std::size_t limit, std::chrono::seconds window, std::size_t max_keys = 100000);

    // How long until the key may have another event; zero when it may now.
    Clock::duration wait_for(const std::string& key, Clock::time_point now = Clock::now());
    // Counts one event for the key.
    void add(const std::string& key, Clock::time_point now = Clock::now());
    // Counts one event when the key is under its limit: zero then, else the
    // wait (and nothing is counted).
    Clock::duration take(const std::string& key, Clock::time_point now = Clock::now());
    void forget(const std::string& key);

    std::size_t limit() const { return limit_; }
    std::size_t keys() const;

  private:
    struct Entry {
        Clock::time_point window_start;
        std::size_t count = 0;
        std::list<std::string>::iterator age;
    };
    Entry* current(const std::string& key, Clock::time_point now);
    void add_locked(const std::string& key, Clock::time_point now);
    Clock::duration wait_of(const Entry& e, Clock::time_point now) const;

    const std::size_t limit_;
    const Clock::duration window_;
    const std::size_t max_keys_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> oldest_first_;  // by the start of the key's window
};

// Whole seconds for a Retry-After header, at least 1.
long retry_after_seconds(RateLimiter::Clock::duration wait);

}  // namespace tavrin
