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
#include <string>
#include <thread>
#include <utility>

namespace tavrin::sync {

struct Pacing {
    // Pause between two classes or two pages.
    std::chrono::milliseconds pause{50};
    // Bound on all portal calls of one run together.
    std::chrono::milliseconds deadline{std::chrono::minutes(20)};
};

std::int64_t unix_now();

// A job's status (a struct with `running`, `done`, `error` and `updated_at`)
// under a reader-writer lock; every change stamps `updated_at`.
template <class S>
class JobStatus {
  public:
    JobStatus() { s_.updated_at = unix_now(); }

    // Starts a run from `fresh`; false when one is already running.
    bool begin(S fresh) {
        std::unique_lock lk(mu_);
        if (s_.running) return false;
        s_ = std::move(fresh);
        s_.running = true;
        s_.updated_at = unix_now();
        return true;
    }
    // The run ended: done unless it failed.
    void end() {
        update([](S& s) {
            s.running = false;
            s.done = s.error.empty();
        });
    }
    void fail(std::string message) {
        update([&](S& s) { s.error = std::move(message); });
    }
    template <class F>
    void update(F&& change) {
        std::unique_lock lk(mu_);
        change(s_);
        s_.updated_at = unix_now();
    }
    S get() const {
        std::shared_lock lk(mu_);
        return s_;
    }

  private:
    mutable std::shared_mutex mu_;
    S s_;
};

// One background run at a time. The run's thread is joined before the next
// run starts and when the owner goes away (which asks the run to stop).
// An exception out of a run is logged under the job's name and handed to
// `escaped` (which ends the run's status), so the process and later runs go
// on.
class RunThread {
  public:
    explicit RunThread(std::string name) : name_(std::move(name)) {}
    ~RunThread();
    void launch(std::function<void()> body,
                std::function<void(const std::string& what)> escaped = {});
    // Waits for the current run, if any, to end.
    void wait();
    // Asks the current run, and any later one, to stop at its next pause,
    // then waits for it to end.
    void stop();
    // Asks the run to stop at its next pause; true when asked.
    bool stopping() const { return stopping_; }
    // Sleeps up to `d`, or less when asked to stop.
    void pause(std::chrono::milliseconds d);

    // Runs `run` on this thread for a job whose status began: the status
    // ends when the run returns, and records the failure first when an
    // exception escaped it.
    template <class S>
    void launch_run(JobStatus<S>& status, std::function<void()> run) {
        launch(
            [&status, run = std::move(run)] {
                run();
                status.end();
            },
            [&status](const std::string& what) {
                status.fail("sync failed: " + what);
                status.end();
            });
    }

  private:
    std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> stopping_{false};
    std::mutex thread_mu_;  // launch and wait may come from several threads
    std::thread thread_;
};

}  // namespace tavrin::sync
