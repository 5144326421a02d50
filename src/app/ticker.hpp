#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "db/database.hpp"

namespace tavrin::app {

// Calls `tick` every `period`, the first time one period after start. A call
// that runs late makes the ticks that fell due meanwhile drop, not queue. An
// exception out of `tick` is logged under `name` and the ticks go on: one bad
// run must not end the process or the ticks after it.
class Ticker {
  public:
    Ticker(std::string name, std::chrono::milliseconds period, std::function<void()> tick);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

  private:
    std::jthread thread_;
};

// TICKER_SECONDS: the period of the scheduled work (30 by default).
std::chrono::seconds ticker_period();

// Work that runs on one instance at a time among those sharing the
// database. Each tick takes lease `lease` for `ttl` (a few periods), or
// extends it, and runs `work` only while this instance has it (extending it
// while the work runs, however long); the others skip. When the holder stops ticking (it died, or
// the database is out of its reach), another instance takes over within `ttl`.
class LeasedWork {
  public:
    LeasedWork(db::Database& db, std::string lease, std::string holder,
               std::chrono::milliseconds ttl, std::function<void()> work);
    LeasedWork(const LeasedWork&) = delete;
    LeasedWork& operator=(const LeasedWork&) = delete;

    // One tick; true when the work ran. A failed lease query skips the
    // work (and is logged): running without knowing could run it twice.
    bool tick();
    // For shutdown, once the ticks have stopped: gives the lease up, so
    // that another instance takes over at its next tick, not after `ttl`.
    void release();
    // Whether the last tick found this instance holding the lease.
    bool holding() const { return holding_.load(std::memory_order_relaxed); }

  private:
    db::Database& db_;
    const std::string lease_, holder_;
    const std::chrono::milliseconds ttl_;
    std::function<void()> work_;
    std::atomic<bool> holding_{false};
};

}  // namespace tavrin::app
