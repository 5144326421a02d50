#include "app/ticker.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "lease/lease.hpp"

namespace tavrin::app {

Ticker::Ticker(std::string name, std::chrono::milliseconds period, std::function<void()> tick)
    : thread_([name = std::move(name), period, tick = std::move(tick)](std::stop_token stop) {
          using clock = std::chrono::steady_clock;
          std::mutex mu;
          std::condition_variable_any cv;
          auto next = clock::now() + period;
          for (;;) {
              {
                  std::unique_lock lk(mu);
                  if (cv.wait_until(lk, stop, next, [] { return false; })) return;
                  if (stop.stop_requested()) return;
              }
              try {
                  tick();
              } catch (const std::exception& e) {
                  log::error("{}: run failed: {}", name, e.what());
              } catch (...) {
                  log::error("{}: run failed", name);
              }
              next += period;
              while (next <= clock::now()) next += period;
          }
      }) {}

Ticker::~Ticker() = default;  // jthread requests stop and joins

std::chrono::seconds ticker_period() {
    return std::chrono::seconds(settings::whole_number("TICKER_SECONDS", 30, 1, 3600));
}

LeasedWork::LeasedWork(db::Database& db, std::string lease, std::string holder,
                       std::chrono::milliseconds ttl, std::function<void()> work)
    : db_(db),
      lease_(std::move(lease)),
      holder_(std::move(holder)),
      ttl_(ttl),
      work_(std::move(work)) {}

bool LeasedWork::tick() {
    // Held while the work runs, so that a run longer than the time to live
    // does not hand the work to another instance halfway.
    auto held = lease::Held::take(db_, lease_, holder_, ttl_);
    if (!held) {
        log::error("{}: lease query failed, this tick is skipped: {}", lease_,
                   held.error().message);
        holding_ = false;
        return false;
    }
    const bool ours = *held != nullptr;
    if (ours && !holding()) {
        log::info("{}: this instance ({}) runs the work now", lease_, holder_);
    } else if (!ours && holding()) {
        log::info("{}: another instance took the work over from {}", lease_, holder_);
    }
    holding_ = ours;
    if (!ours) return false;
    // Kept between runs however the work ends: the next tick extends it.
    struct Keep {
        lease::Held& lease;
        ~Keep() { lease.keep_until_expiry(); }
    } keep{**held};
    work_();
    return true;
}

void LeasedWork::release() {
    holding_ = false;
    auto gone = lease::release(db_, lease_, holder_);
    if (!gone) {
        // Harmless beyond a delay: the lease ends by itself within its ttl.
        log::error("{}: giving the lease up failed: {}", lease_, gone.error().message);
    } else if (*gone) {
        log::info("{}: lease given up", lease_);
    }
}

}  // namespace tavrin::app
