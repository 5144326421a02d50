// What the two portal sync jobs share: a run on a thread of its own, a status
// under a reader-writer lock, and the pacing that spreads load on the portal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tavrin::sync {

struct Pacing {
    // Pause between two classes or two pages.
    std::chrono::milliseconds pause{50};
    // Bound on all portal calls of one run together.
    std::chrono::milliseconds deadline{std::chrono::minutes(20)};
};

std::int64_t unix_now();

// One background run at a time. The run's thread is joined before the next
// run starts and when the owner goes away (which asks the run to stop).
class RunThread {
  public:
    ~RunThread();
    void launch(std::function<void()> body);
    // Waits for the current run, if any, to end.
    void wait();
    // Asks the run to stop at its next pause; true when asked.
    bool stopping() const { return stopping_; }
    // Sleeps up to `d`, or less when asked to stop.
    void pause(std::chrono::milliseconds d);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> stopping_{false};
    std::mutex thread_mu_;  // launch and wait may come from several threads
    std::thread thread_;
};

}  // namespace tavrin::sync
