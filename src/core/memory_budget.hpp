// A process-wide allowance of bytes shared by many holders (request bodies
// held in memory and what decoding them takes). Taking is lock-free while
// there is room; only a taker that must wait for room takes the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavrin {

class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t capacity) : capacity_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

    // Takes `n` bytes when they fit now; never waits.
    bool try_take(std::size_t n);
    // Takes `n` bytes, waiting until `deadline` for others to give some
    // back; false when they never fit (at once, when `n` exceeds the whole
    // capacity).
    bool take_until(std::size_t n, std::chrono::steady_clock::time_point deadline);
    void give_back(std::size_t n);

    // Bytes held for one owner, given back when it goes.
    class Lease {
      public:
        Lease() = default;
        Lease(MemoryBudget* b, std::size_t n) : budget_(b), bytes_(n) {}
        Lease(Lease&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                release();
                budget_ = o.budget_;
                bytes_ = o.bytes_;
                o.budget_ = nullptr;
            }
            return *this;
        }
        ~Lease() { release(); }
        void release() {
            if (budget_) budget_->give_back(bytes_);
            budget_ = nullptr;
        }
        explicit operator bool() const { return budget_ != nullptr; }

      private:
        MemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };
    // A lease of `n` bytes when they fit now, an empty one otherwise.
    Lease lease(std::size_t n) { return try_take(n) ? Lease(this, n) : Lease(); }

  private:
    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
    std::atomic<int> waiters_{0};
    std::mutex mu_;
    std::condition_variable room_;
};

}  // namespace tavrin
