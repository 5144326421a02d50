// Mirrors the portal's whole student list, page by page, in the background.
// It never deletes a student and never touches memberships.
#pragma once

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "db/database.hpp"
#include "portal/client.hpp"
#include "sync/job.hpp"

namespace tavrin::sync {

inline constexpr std::int64_t kStudentPageSize = 100;

struct StudentsSyncStatus {
    bool running = false;
    bool done = false;
    std::string error;
    std::int64_t page = 0;  // the last page stored
    std::int64_t page_size = 0;
    std::int64_t total = 0;  // as the first page says
    std::int64_t synced = 0;
    std::int64_t updated_at = 0;  // Unix seconds of the last change
};

boost::json::object to_json(const StudentsSyncStatus& s);
// The status back from what to_json gave.
Result<StudentsSyncStatus> students_status_from_json(const boost::json::object& o);

class StudentsSyncJob {
  public:
    explicit StudentsSyncJob(Pacing pacing = {});

    // Runs are shared with the other instances on `db` from now on: one at
    // a time among them all, and every status change stored for all to
    // read. Set once at start-up, before any run.
    void Share(db::Database& db);
    // Starts a run with this token (kept for the whole run); false when one
    // is already running (here, or on another instance once shared); an
    // error when the other instances could not be asked.
    Result<bool> Start(db::Database& db, const portal::Client& client, std::string token);
    // This instance's own status.
    StudentsSyncStatus Status() const;
    // The status of the latest run on any instance sharing the database:
    // this instance's own while it runs here or when nothing newer was
    // stored. Stored statuses are read through `db` (the caller's pool:
    // status polls must not take the run's connections).
    Result<StudentsSyncStatus> StatusAcrossInstances(db::Database& db) const;
    // Waits until the current run, if any, has ended.
    void Wait() { thread_.wait(); }
    // Asks a run to stop where nothing is half written (between two pages:
    // each one's writes have committed or rolled back) and waits for it;
    // later runs stop at once. For shutdown.
    void Stop() { thread_.stop(); }
    // Rows written by committed steps since start-up.
    std::uint64_t RowsWritten() const { return rows_written_.load(std::memory_order_relaxed); }

  private:
    void run(db::Database& db, const portal::Client& client, const std::string& token);

    Pacing pacing_;
    Sharing sharing_;
    JobStatus<StudentsSyncStatus> status_;
    std::atomic<std::uint64_t> rows_written_{0};
    RunThread thread_{"students sync"};  // last: joined before the rest goes away
};

}  // namespace tavrin::sync
