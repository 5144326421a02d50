#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace tavrin::app
