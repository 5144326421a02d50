#include "realtime/liveness.hpp"

#include <algorithm>

namespace tavrin::realtime {

namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Liveness::Member::heard() {
    heard_ms_.store(now_ms(), std::memory_order_relaxed);
    int was = pinged;
    state_.compare_exchange_strong(was, quiet, std::memory_order_relaxed);
}

Liveness::Liveness(std::chrono::milliseconds silent_limit)
    : ping_after_ms_(std::max<std::int64_t>(1, silent_limit.count() / 2)),
      close_after_ms_(std::max<std::int64_t>(1, silent_limit.count())),
      ping_spread_ms_(silent_limit.count() / 8),
      // Several looks over the spread of the pings, so that a sweep pings
      // only its share; a look costs a walk of the list, microseconds for
      // thousands of members.
      period_(std::clamp<std::chrono::milliseconds>(
          silent_limit / 32, std::chrono::milliseconds(10), std::chrono::milliseconds(250))),
      thread_([this] { run(); }) {}

Liveness::~Liveness() {
    stop();
}

std::int64_t Liveness::ping_extra(std::uint64_t k, std::int64_t spread_ms) {
    if (spread_ms <= 0) return 0;
    // k times the golden ratio's fractional part, modulo one: its top 32
    // bits scale the spread (capped at 2^32 ms, about 49 days).
    const std::uint64_t fraction = (k * 0x9E3779B97F4A7C15ull) >> 32;
    const auto spread =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(spread_ms), 0xFFFFFFFFull);
    return static_cast<std::int64_t>((fraction * spread) >> 32);
}

void Liveness::join(Member& m) {
    m.heard_ms_.store(now_ms(), std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    m.ping_extra_ms_ = ping_extra(joined_++, ping_spread_ms_);
    m.prev_ = nullptr;
    m.next_ = head_;
    if (head_) head_->prev_ = &m;
    head_ = &m;
}

void Liveness::leave(Member& m) {
    std::lock_guard lk(mu_);
    if (m.prev_) {
        m.prev_->next_ = m.next_;
    } else if (head_ == &m) {
        head_ = m.next_;
    } else {
        return;  // never joined
    }
    if (m.next_) m.next_->prev_ = m.prev_;
    m.prev_ = m.next_ = nullptr;
}

std::size_t Liveness::nudge_all(Nudge what) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (Member* m = head_; m; m = m->next_, ++n) m->nudge(what);
    return n;
}

void Liveness::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Liveness::run() {
    std::unique_lock lk(mu_);
    while (!wake_.wait_for(lk, period_, [this] { return stopping_; })) sweep(now_ms());
}

void Liveness::sweep(std::int64_t now) {
    for (Member* m = head_; m; m = m->next_) {
        std::int64_t silent = now - m->heard_ms_.load(std::memory_order_relaxed);
        if (silent >= close_after_ms_) {
            if (m->state_.exchange(Member::closing, std::memory_order_relaxed) != Member::closing)
                m->nudge(Nudge::close);
        } else if (silent >= ping_after_ms_ + m->ping_extra_ms_) {
            int was = Member::quiet;
            if (m->state_.compare_exchange_strong(was, Member::pinged, std::memory_order_relaxed))
                m->nudge(Nudge::ping);
        }
    }
}

}  // namespace tavrin::realtime
