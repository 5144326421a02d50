// Mirrors the portal's classes, their courses, their students and the
// memberships, one class per transaction, in the background.
#pragma once

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include "db/database.hpp"
#include "portal/client.hpp"
#include "sync/job.hpp"

namespace tavrin::sync {

struct ClassesSyncStatus {
    bool running = false;
    bool done = false;
    std::string error;
    std::int64_t total = 0;
    std::int64_t synced = 0;
    std::int64_t updated_at = 0;  // Unix seconds of the last change
};

boost::json::object to_json(const ClassesSyncStatus& s);
// The status back from what to_json gave.
Result<ClassesSyncStatus> classes_status_from_json(const boost::json::object& o);

class ClassesSyncJob {
  public:
    explicit ClassesSyncJob(Pacing pacing = {});

    // Runs are shared with the other instances on `db` from now on: one at
    // a time among them all, and every status change stored for all to
    // read. Set once at start-up, before any run.
    void Share(db::Database& db);
    // Starts a run with this token (kept for the whole run); false when one
    // is already running (here, or on another instance once shared); an
    // error when the other instances could not be asked.
    Result<bool> Start(db::Database& db, const portal::Client& client, std::string token);
    // This instance's own status.
    ClassesSyncStatus Status() const;
    // The status of the latest run on any instance sharing the database:
    // this instance's own while it runs here or when nothing newer was
    // stored. Stored statuses are read through `db` (the caller's pool:
    // status polls must not take the run's connections).
    Result<ClassesSyncStatus> StatusAcrossInstances(db::Database& db) const;
    // Called after each class's transaction commits and after classes the
    // portal dropped were removed (caches of memberships listen here). Set
    // once at start-up, before any run.
    void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }
    // Waits until the current run, if any, has ended.
    void Wait() { thread_.wait(); }
    // Asks a run to stop where nothing is half written (between two classs:
    // each one's writes have committed or rolled back) and waits for it;
    // later runs stop at once. For shutdown.
    void Stop() { thread_.stop(); }
    // Rows written by committed steps since start-up.
    std::uint64_t RowsWritten() const { return rows_written_.load(std::memory_order_relaxed); }

  private:
    void run(db::Database& db, const portal::Client& client, const std::string& token);

    Pacing pacing_;
    Sharing sharing_;
    std::function<void()> changed_;
    JobStatus<ClassesSyncStatus> status_;
    std::atomic<std::uint64_t> rows_written_{0};
    RunThread thread_{"classes sync"};  // last: joined before the rest goes away
};

}  // namespace tavrin::sync
