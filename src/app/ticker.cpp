#include "app/ticker.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/log.hpp"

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

}  // namespace tavrin::app
