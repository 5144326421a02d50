#include "app/ticker.hpp"

#include <condition_variable>
#include <mutex>

namespace tavrin::app {

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> tick)
    : thread_([period, tick = std::move(tick)](std::stop_token stop) {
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
              tick();
              next += period;
              while (next <= clock::now()) next += period;
          }
      }) {}

Ticker::~Ticker() = default;  // jthread requests stop and joins

}  // namespace tavrin::app
