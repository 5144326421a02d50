// What the two portal sync jobs share: a run on a thread of its own, a status
// under a reader-writer lock, the pacing that spreads load on the portal,
// and how runs and statuses are shared between instances on one database.
#pragma once

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "lease/lease.hpp"

namespace tavrin::sync {

struct Pacing {
    // Pause between two classes or two pages.
    std::chrono::milliseconds pause{50};
    // Bound on all portal calls of one run together.
    std::chrono::milliseconds deadline{std::chrono::minutes(20)};
};

std::int64_t unix_now();

// A job's status (a struct with `running`, `done`, `error` and `updated_at`)
// under a reader-writer lock; every change stamps `updated_at`, and the
// instant of the change to the microsecond, which tells it apart from a
// status another instance stored in the same second.
template <class S>
class JobStatus {
  public:
    // Told every change, outside the lock, by the thread that made it.
    using Listener = std::function<void(const S&, Time changed_at)>;

    JobStatus() : changed_at_(now()) { s_.updated_at = unix_now(); }

    // Set once at start-up, before any run.
    void listen(Listener l) { listener_ = std::move(l); }

    // Starts a run from `fresh`; false when one is already running.
    bool begin(S fresh) {
        S copy;
        Time at;
        {
            std::unique_lock lk(mu_);
            if (s_.running) return false;
            s_ = std::move(fresh);
            s_.running = true;
            stamp();
            copy = s_;
            at = changed_at_;
        }
        if (listener_) listener_(copy, at);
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
        S copy;
        Time at;
        {
            std::unique_lock lk(mu_);
            change(s_);
            stamp();
            if (!listener_) return;
            copy = s_;
            at = changed_at_;
        }
        listener_(copy, at);
    }
    S get() const {
        std::shared_lock lk(mu_);
        return s_;
    }
    // The status and the instant it last changed.
    std::pair<S, Time> get_stamped() const {
        std::shared_lock lk(mu_);
        return {s_, changed_at_};
    }

  private:
    void stamp() {
        s_.updated_at = unix_now();
        changed_at_ = now();
    }

    mutable std::shared_mutex mu_;
    S s_;
    Time changed_at_;
    Listener listener_;
};

// How a job shares its runs with other instances on the same database: the
// lease `name` is held for each run (renewed while it runs), and the status
// is stored under `name` on every change for every instance to read.
struct Sharing {
    db::Database* db = nullptr;  // none: this process alone
    std::string name;
    std::chrono::milliseconds ttl{std::chrono::seconds(60)};
};

// A status as an instance stored it, and whether a run's lease is live.
struct StoredStatus {
    boost::json::object status;
    Time updated_at{};
    bool lease_live = false;
};
// Writes the row; a failure is logged and never fails the run (readers
// elsewhere see an older status until the next change).
void store_status(db::Database& db, const std::string& name, const boost::json::object& status,
                  Time at);
Result<std::optional<StoredStatus>> load_status(db::Database& db, const std::string& name);

// Fields of a stored status: false when absent or of another type.
bool read_field(const boost::json::object& o, std::string_view key, bool& out);
bool read_field(const boost::json::object& o, std::string_view key, std::int64_t& out);
bool read_field(const boost::json::object& o, std::string_view key, std::string& out);

// What a stored status reads as: a run whose lease is gone ended with the
// instance that ran it, however its last status reads.
inline constexpr std::string_view kRunnerGone = "sync stopped: the server running it went away";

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
    void launch_run(JobStatus<S>& status, std::function<void()> run,
                    std::shared_ptr<lease::Held> held = {}) {
        // The lease is given up only after the last status is stored (by
        // the body once the run returned; when an exception escaped it, as
        // the body's copy goes with the thread), so that a run that starts
        // elsewhere next never has its status overwritten by this one's end.
        launch(
            [&status, run = std::move(run), held] {
                run();
                status.end();
                if (held) held->release();
            },
            [&status](const std::string& what) {
                status.fail("sync failed: " + what);
                status.end();
            });
    }

    // Starts a run of a job whose status begins from `fresh`. False when a
    // run is going, here or (with `sharing.db`) on another instance; an
    // error when the lease could not be asked for.
    template <class S>
    Result<bool> start(JobStatus<S>& status, const Sharing& sharing, S fresh,
                       std::function<void()> run) {
        std::lock_guard lk(start_mu_);
        if (status.get().running) return false;
        std::shared_ptr<lease::Held> held;
        if (sharing.db) {
            // A run that just ended gives its lease up as its thread ends.
            wait();
            auto taken =
                lease::Held::take(*sharing.db, sharing.name, lease::claim_holder(), sharing.ttl);
            if (!taken) return taken.error();
            if (!*taken) return false;
            held = std::move(*taken);
        }
        if (!status.begin(std::move(fresh))) return false;
        launch_run(status, std::move(run), std::move(held));
        return true;
    }

  private:
    std::string name_;
    // One start at a time: the local check, the lease and the launch go
    // together. Held across the lease query; only another start of the
    // same job waits for it, never a status read or the run.
    std::mutex start_mu_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> stopping_{false};
    std::mutex thread_mu_;  // launch and wait may come from several threads
    std::thread thread_;
};

// The status to answer: this instance's own while it runs a job here or
// when nothing newer was stored; else the stored one (read through `db`),
// read by `parse`.
template <class S>
Result<S> shared_status(const JobStatus<S>& status, const Sharing& sharing, db::Database& db,
                        Result<S> (*parse)(const boost::json::object&)) {
    auto [local, changed_at] = status.get_stamped();
    if (local.running || !sharing.db) return local;
    auto stored = load_status(db, sharing.name);
    if (!stored) return stored.error();
    if (!*stored || (*stored)->updated_at <= changed_at) return local;
    auto s = parse((*stored)->status);
    if (!s) return s.error();
    if (s->running && !(*stored)->lease_live) {
        s->running = false;
        s->done = false;
        if (s->error.empty()) s->error = std::string(kRunnerGone);
    }
    return s;
}

}  // namespace tavrin::sync
