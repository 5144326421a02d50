/*
 * Keeps the bytes in use in one atomic counter, raised by compare-and-swap; the mutex and
 * condition variable serve only waiting.
 */
#include "core/memory_budget.hpp"

namespace tavrin {

bool MemoryBudget::try_take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Subtracting avoids overflow in used + n. With capacity 100 and 70 used, 40 is refused
        // because 70 > 60.
        if (n > capacity_ || used > capacity_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

bool MemoryBudget::take_until(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    if (try_take(n)) return true;
    if (n > capacity_) return false;
    std::unique_lock lk(mu_);
    waiters_.fetch_add(1, std::memory_order_relaxed);
    // The predicate itself takes the bytes, so true means they are already held.
    bool got = room_.wait_until(lk, deadline, [&] { return try_take(n); });
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    return got;
}

void MemoryBudget::give_back(std::size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (waiters_.load(std::memory_order_relaxed) > 0) {
        // Taken so that a waiter between its check and its sleep cannot
        // miss the wake-up.
        std::lock_guard lk(mu_);
        room_.notify_all();
    }
}

}  // namespace tavrin
