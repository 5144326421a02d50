// The record of who watched which student's screen: the writer that stores
// the hub's subscription events without ever making the relay wait, the
// start-up and retention sweeps, and the listing staff read. Knows nothing
// of HTTP: refusals are values.
#pragma once

#include <functional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "directory/directory.hpp"
#include "models/screen_views.hpp"
#include "realtime/view_audit.hpp"

namespace tavrin::audit {

inline constexpr std::string_view kServerRestarted = "server restarted";

// This process's name in the table: host name, ":", process id.
std::string instance_id();

// Whether a process of this host still runs.
bool process_alive(long pid);

// Start-up: the rows `instance` left open (a crash, a kill) end at `at` as
// "server restarted"; so do those of an earlier run on the same host, whose
// process id differs and is gone (a restart usually gets a new one), but not
// those of another instance that still runs here or of another host. Gives
// the number of rows closed.
Result<std::uint64_t> close_left_open(db::Database& db, std::string_view instance, Time at,
                                      const std::function<bool(long)>& alive = process_alive);

// SCREEN_VIEW_AUDIT_DAYS: days a row is kept (0 keeps every row).
inline constexpr long long kDefaultRetentionDays = 365;
long long retention_days();

// Deletes the rows started before `cutoff`, `batch` rows per statement so
// that no statement holds the table for long. Gives the rows deleted.
inline constexpr std::size_t kPurgeBatch = 10'000;
Result<std::uint64_t> purge_started_before(db::Database& db, Time cutoff,
                                           std::size_t batch = kPurgeBatch);
// The daily sweep: rows older than retention_days() before `at` go; the
// outcome is logged.
void apply_retention(db::Database& db, Time at);

// Stores the hub's events on a thread of its own, in the order they came,
// a batch per transaction. The queue is bounded: when it is full, or when a
// batch fails (database down), the events are dropped and counted in
// `lost`, which is logged at most once a minute. This is the one write of
// the server that may be dropped: the relay must never wait for it.
class Writer final : public realtime::ViewAudit {
  public:
    struct Options {
        std::size_t capacity = 10'000;  // events waiting
        std::size_t batch = 500;        // events per transaction
        // How long close_all waits for the database at shutdown.
        std::chrono::milliseconds close_wait{5'000};
    };

    // `db` should be a pool of its own: a request pool busy with slow work
    // must not hold the audit back, nor the audit a request.
    Writer(db::Database& db, std::string instance, std::atomic<std::uint64_t>& lost,
           Options options);
    Writer(db::Database& db, std::string instance, std::atomic<std::uint64_t>& lost)
        : Writer(db, std::move(instance), lost, Options{}) {}
    // Writes what is still queued, then stops.
    ~Writer() override;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void record(std::vector<realtime::ViewEvent> events) override;
    // Rows opened after this are stored closed at once with the same
    // reason: the server is going away, so they end with it.
    void close_all(std::string_view reason) override;

  private:
    struct Item {
        realtime::ViewEvent event;
        bool close_all = false;
    };

    void run(std::stop_token stop);
    void write(std::vector<Item>& batch);
    Result<db::ExecResult> store(db::Connection& c, const Item& item) const;
    void note_lost(std::size_t n);
    void log_lost(bool force);

    db::Database& db_;
    const std::string instance_;
    const Options opts_;
    // Rows of this run start after this (minus a margin): the shutdown sweep
    // reads only them, through the started_at index.
    const Time since_;
    std::atomic<std::uint64_t>& lost_;
    std::uint64_t lost_logged_ = 0;  // writer thread only
    std::chrono::steady_clock::time_point last_log_{};
    std::string_view ended_reason_;  // writer thread only: set by close_all
    std::string last_error_;         // writer thread only
    bool failing_ = false;           // writer thread only: the last batch failed

    std::mutex mu_;
    std::condition_variable_any wake_;
    std::condition_variable swept_;
    std::deque<Item> queue_;
    std::uint64_t sweeps_asked_ = 0, sweeps_done_ = 0;
    std::jthread thread_;  // last: starts once everything above exists
};

// --- Listing -------------------------------------------------------------

struct ViewFilter {
    std::optional<std::uint64_t> staff_id;
    std::optional<std::int64_t> student_rk_id;
    std::optional<Time> from;   // local midnight starting `from`
    std::optional<Time> until;  // local midnight after `to` (exclusive)
};

enum class FilterRefusal { bad_staff_id, bad_student_id, bad_from, bad_to, from_after_to };

// From the query texts; an empty text is no filter. Ids are decimal
// integers above 0; dates are real calendar dates written YYYY-MM-DD.
std::variant<ViewFilter, FilterRefusal> ReadFilter(std::string_view staff_id,
                                                   std::string_view student_rk_id,
                                                   std::string_view from, std::string_view to);

// The directory's paging with pages of at most this many rows.
inline constexpr std::int64_t kMaxPageSize = 500;
directory::Paging ReadPaging(std::string_view page, std::string_view page_size);

// Newest first (by start, then id). Errors carry the database's text.
Result<directory::PageOf<models::ScreenViewAudit>> ListScreenViews(db::Database& db,
                                                                   const ViewFilter& f,
                                                                   const directory::Paging& p);

// Whole seconds watched, or nothing while the row is open.
std::optional<std::int64_t> seconds_watched(const models::ScreenViewAudit& row);

}  // namespace tavrin::audit
