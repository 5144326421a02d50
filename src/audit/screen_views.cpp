/*
 * Keeps an audit trail of who watched which student's screen. Callers put events on a bounded
 * queue, and one background thread stores them in batches, each batch in a transaction, so callers
 * do not wait for the database except when asking for the closing sweep. Each row carries the host
 * and process id of the server that wrote it, which lets a later start close the rows a dead
 * process left open. Old rows are purged by age, and the rest can be listed page by page with
 * filters.
 */
#include "audit/screen_views.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "attendance/rules.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "db/record.hpp"

namespace tavrin::audit {

using models::ScreenViewAudit;
using realtime::ViewEvent;

namespace {

// Copies the account's email into the row, so the row keeps it when the account later changes or
// goes. A missing account gives an empty text rather than null. The staff id is bound twice, once
// for the column and once for the lookup.
constexpr std::string_view kInsert =
    "INSERT INTO `screen_view_audit` (staff_id, staff_email, student_rk_id, client_address, "
    "started_at, ended_at, end_reason, instance_id) VALUES (?, COALESCE((SELECT email FROM "
    "`staff_accounts` WHERE id = ?), ''), ?, ?, ?, ?, ?, ?)";
// A view is identified by student, viewer address and instance; the ended_at test leaves earlier,
// finished views of the same pair untouched.
constexpr std::string_view kClose =
    "UPDATE `screen_view_audit` SET ended_at = ?, end_reason = ? WHERE student_rk_id = ? AND "
    "client_address = ? AND instance_id = ? AND ended_at IS NULL";
// Limited to this instance and to rows begun since the writer was created, less one second.
constexpr std::string_view kCloseAllSince =
    "UPDATE `screen_view_audit` SET ended_at = ?, end_reason = ? WHERE started_at >= ? AND "
    "instance_id = ? AND ended_at IS NULL";

template <class Int>
std::optional<Int> read_positive(std::string_view t) {
    auto v = parse_decimal<Int>(t);
    // Refuses zero as well as text that does not parse, for signed and unsigned types alike.
    if (!v || !(*v > 0)) return std::nullopt;
    return v;
}

std::optional<Time> local_midnight(std::string_view date, int days_after = 0) {
    auto d = attendance::parse_date(date);
    if (!d) return std::nullopt;
    // The day number is raised without regard to the month's length: 31 January plus one is passed
    // on as day 32, and from_local has to carry it into February.
    return from_local(LocalTime{d->year, d->month, d->day + days_after, 0, 0, 0, 0});
}

}  // namespace

// Builds "host:pid" and shortens only the host. For pid 12345 the suffix takes 6 characters, which
// leaves 58 for the host.
std::string instance_id() {
    char host[256] = {};
    // Leaving out the last byte keeps the zero-filled buffer terminated even if the name is cut.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // The column holds 64 characters; the process id must survive.
    std::string pid(1, ':');
    pid += std::to_string(::getpid());
    std::string name(host);
    if (name.size() + pid.size() > 64) name.resize(64 - pid.size());
    return name + pid;
}

bool process_alive(long pid) {
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
    // belongs to another user. Zero and negative values are refused first because kill takes them
    // as process groups.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Ends the open rows of this exact instance name and of processes on the same host that are gone.
// Rows under the instance's own name are closed without asking `alive`, so this must run before
// the current process stores views of its own.
Result<std::uint64_t> close_left_open(db::Database& db, std::string_view instance, Time at,
                                      const std::function<bool(long)>& alive) {
    const auto colon = instance.rfind(':');
    // The prefix keeps its colon: "pc1:120" gives "pc1:", which matches "pc1:77" but not
    // "pc10:77".
    const std::string host(instance.substr(0, colon == std::string_view::npos ? 0 : colon + 1));
    auto open = db.query(
        "SELECT DISTINCT instance_id FROM `screen_view_audit` WHERE ended_at IS NULL AND "
        "(instance_id = ? OR LEFT(instance_id, CHAR_LENGTH(?)) = ?)",
        {std::string(instance), host, host});
    if (!open) return open.error();
    std::uint64_t closed = 0;
    for (auto& row : open->rows) {
        const std::string id = db::as_string(row[0]);
        if (id != instance) {
            // Only "host:pid" of this host whose process has gone.
            auto pid = parse_decimal<long>(std::string_view(id).substr(host.size()));
            // Without a colon in the instance name the prefix is empty and the query matches every
            // open row, so the empty check keeps other instances' rows open. An id whose rest is
            // not a number is left alone too.
            if (host.empty() || !pid || alive(*pid)) continue;
        }
        auto r = db.exec(
            "UPDATE `screen_view_audit` SET ended_at = ?, end_reason = ? WHERE instance_id = ? "
            "AND ended_at IS NULL",
            {round_ms(at), std::string(kServerRestarted), id});
        if (!r) return r.error();
        closed += r->affected_rows;
    }
    return closed;
}

long long retention_days() {
    // Zero turns the purge off, as apply_retention returns before deleting anything.
    return settings::whole_number("SCREEN_VIEW_AUDIT_DAYS", kDefaultRetentionDays, 0, 36'500);
}

// Deletes in limited steps, so no single statement covers a large backlog. A step that removes
// fewer rows than `batch` is the last: 2500 rows in steps of 1000 take three. `batch` must be
// above zero, or the stopping test can never hold.
Result<std::uint64_t> purge_started_before(db::Database& db, Time cutoff, std::size_t batch) {
    std::uint64_t total = 0;
    for (;;) {
        auto r = db.exec("DELETE FROM `screen_view_audit` WHERE started_at < ? LIMIT ?",
                         {round_ms(cutoff), static_cast<std::uint64_t>(batch)});
        if (!r) return r.error();
        total += r->affected_rows;
        if (r->affected_rows < batch) return total;
    }
}

// A failure is only logged, so the caller carries on.
void apply_retention(db::Database& db, Time at) {
    const long long days = retention_days();
    if (days == 0) return;
    auto gone = purge_started_before(db, at - std::chrono::days(days));
    if (!gone) {
        log::error("screen-view audit: retention failed: {}", gone.error().message);
    } else if (*gone > 0) {
        log::info("screen-view audit: {} rows older than {} days deleted", *gone, days);
    }
}

// --- Writer --------------------------------------------------------------

Writer::Writer(db::Database& db, std::string instance, std::atomic<std::uint64_t>& lost,
               Options options)
    : db_(db),
      instance_(std::move(instance)),
      opts_(options),
      since_(round_ms(now()) - std::chrono::seconds(1)),
      lost_(lost),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Writer::~Writer() {
    // The stop request also ends the thread's timed wait. The thread then stores what is still
    // queued, unless the last write failed, and the join keeps the members alive until it is done.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void Writer::record(std::vector<ViewEvent> events) {
    std::size_t dropped = 0;
    {
        std::lock_guard lk(mu_);
        for (auto& e : events) {
            // When the queue is full the new events are dropped and the older ones stay: with one
            // place left, three events store one and lose two.
            if (queue_.size() >= opts_.capacity) {
                ++dropped;
                continue;
            }
            queue_.push_back(Item{std::move(e), false});
        }
    }
    if (dropped) note_lost(dropped);
    wake_.notify_one();
}

// Queues a sweep behind all events recorded so far and waits, for a limited time, until the thread
// has dealt with it. Giving up does not withdraw the sweep.
void Writer::close_all(std::string_view reason) {
    std::unique_lock lk(mu_);
    ViewEvent e;
    e.kind = ViewEvent::Kind::closed;
    e.at = now();
    e.reason = reason;
    // Never dropped: it is what leaves no row open behind the server.
    queue_.push_back(Item{std::move(e), true});
    // The ticket is this sweep's number. Waiting for the done count to reach it keeps an earlier
    // caller's sweep from ending this wait; the wait releases the mutex, so the thread can take
    // the queue.
    auto ticket = ++sweeps_asked_;
    wake_.notify_one();
    if (!swept_.wait_for(lk, opts_.close_wait, [&] { return sweeps_done_ >= ticket; }))
        log::warn("screen-view audit: open rows not closed within {} ms at shutdown",
                  opts_.close_wait.count());
}

void Writer::note_lost(std::size_t n) {
    // The counter belongs to the caller and must outlive the writer. It guards no other data, so
    // relaxed order is enough.
    lost_.fetch_add(n, std::memory_order_relaxed);
}

// Reports at most once a minute unless forced; losses in between add up to the next report. After
// a report at 10, a count of 25 is logged as 15 lost, 25 in all. The first loss is reported at
// once, as no log time is set yet.
void Writer::log_lost(bool force) {
    auto lost = lost_.load(std::memory_order_relaxed);
    if (lost == lost_logged_) return;
    auto t = std::chrono::steady_clock::now();
    if (!force && last_log_ != std::chrono::steady_clock::time_point{} &&
        t - last_log_ < std::chrono::minutes(1))
        return;
    // A full queue drops events without an error of its own.
    log::warn(
        "screen-view audit: {} writes lost since the last report ({} in all); last database "
        "error: {}",
        lost - lost_logged_, lost, last_error_.empty() ? "none" : last_error_);
    lost_logged_ = lost;
    last_log_ = t;
}

// The mutex is held only while items move from the queue to the batch, not during the database
// write, so record is not held up by a slow database.
void Writer::run(std::stop_token stop) {
    std::vector<Item> batch;
    for (;;) {
        std::uint64_t sweeps = 0;
        {
            std::unique_lock lk(mu_);
            // Wakes at least every few seconds, so lost writes are logged
            // even when nothing else happens.
            wake_.wait_for(lk, stop, std::chrono::seconds(5), [&] { return !queue_.empty(); });
            // Leaves only once the queue is empty, so a stop still stores what was recorded before
            // it.
            if (queue_.empty() && stop.stop_requested()) break;
            // Stopping with the database failing: what is left would only
            // hold the process's exit up, a time-out per batch.
            if (stop.stop_requested() && failing_) {
                note_lost(queue_.size());
                queue_.clear();
                break;
            }
            while (!queue_.empty() && batch.size() < opts_.batch) {
                if (queue_.front().close_all) ++sweeps;
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        if (!batch.empty()) write(batch);
        batch.clear();
        // The sweep counts as done even if its batch failed: close_all waits for the attempt, not
        // for its success.
        if (sweeps) {
            {
                std::lock_guard lk(mu_);
                sweeps_done_ += sweeps;
            }
            swept_.notify_all();
        }
        log_lost(false);
    }
    log_lost(true);
}

Result<db::ExecResult> Writer::store(db::Connection& c, const Item& item) const {
    const auto& e = item.event;
    const Time at = round_ms(e.at);
    // Must come before the test on the kind, because a sweep item also carries the kind `closed`.
    if (item.close_all)
        return c.exec(kCloseAllSince, {at, std::string(e.reason), since_, instance_});
    if (e.kind == ViewEvent::Kind::closed)
        return c.exec(kClose, {at, std::string(e.reason), e.student_id, e.teacher_addr, instance_});
    // After the shutdown sweep a new row cannot outlive the server: it is
    // stored already ended.
    db::Value ended = db::Null{};
    // Start and end are then the same moment. The sweep's reason doubles as the marker, so it must
    // not be empty, or later rows would be stored open.
    if (!ended_reason_.empty()) ended = at;
    return c.exec(kInsert, {e.staff_id, e.staff_id, e.student_id, e.teacher_addr, at, ended,
                            std::string(ended_reason_), instance_});
}

void Writer::write(std::vector<Item>& batch) {
    // One failing statement fails the whole batch, which is counted as lost and not tried again.
    auto st = db_.transaction([&](db::Connection& c) -> Status {
        for (auto& item : batch) {
            // Set before the item is stored and kept from then on, so views queued behind the
            // sweep are stored as ended, in this batch and in later ones.
            if (item.close_all) ended_reason_ = item.event.reason;
            if (auto r = store(c, item); !r) return r.error();
        }
        return {};
    });
    // Read by the thread's loop, which gives up the remaining queue if a stop arrives while this
    // is set.
    failing_ = !st;
    if (!st) {
        note_lost(batch.size());
        last_error_ = st.error().message;
    }
}

// --- Listing -------------------------------------------------------------

std::variant<ViewFilter, FilterRefusal> ReadFilter(std::string_view staff_id,
                                                   std::string_view student_rk_id,
                                                   std::string_view from, std::string_view to) {
    // An empty text leaves that filter unset, whereas a text that cannot be read is refused; the
    // first bad field decides the answer.
    ViewFilter f;
    if (!staff_id.empty()) {
        f.staff_id = read_positive<std::uint64_t>(staff_id);
        if (!f.staff_id) return FilterRefusal::bad_staff_id;
    }
    if (!student_rk_id.empty()) {
        f.student_rk_id = read_positive<std::int64_t>(student_rk_id);
        if (!f.student_rk_id) return FilterRefusal::bad_student_id;
    }
    if (!from.empty()) {
        f.from = local_midnight(from);
        if (!f.from) return FilterRefusal::bad_from;
    }
    if (!to.empty()) {
        // The last day is included by taking the midnight after it as an exclusive bound, so the
        // same date in both fields covers that whole day.
        f.until = local_midnight(to, 1);
        if (!f.until) return FilterRefusal::bad_to;
    }
    // Equality is refused too: from the 6th to the 5th, both bounds are midnight of the 6th.
    if (f.from && f.until && *f.from >= *f.until) return FilterRefusal::from_after_to;
    return f;
}

directory::Paging ReadPaging(std::string_view page, std::string_view page_size) {
    // Parsing is shared with the directory lists; only the upper limit on the page size is this
    // list's own.
    auto p = directory::ReadPaging(page, page_size);
    if (p.page_size > kMaxPageSize) p.page_size = kMaxPageSize;
    return p;
}

Result<directory::PageOf<ScreenViewAudit>> ListScreenViews(db::Database& db, const ViewFilter& f,
                                                           const directory::Paging& p) {
    std::string where;
    db::Params params;
    // Clause and value are added together, so the placeholders and parameters stay in step. The
    // same text serves the count and the page, so the total covers the same rows.
    auto add = [&](const char* clause, db::Value v) {
        where += where.empty() ? "WHERE " : " AND ";
        where += clause;
        params.push_back(std::move(v));
    };
    if (f.staff_id) add("staff_id = ?", *f.staff_id);
    if (f.student_rk_id) add("student_rk_id = ?", *f.student_rk_id);
    if (f.from) add("started_at >= ?", *f.from);
    if (f.until) add("started_at < ?", *f.until);

    directory::PageOf<ScreenViewAudit> out;
    auto total = db.query("SELECT COUNT(*) FROM `screen_view_audit` " + where, params);
    if (!total) return total.error();
    if (!total->empty()) out.total = db::as_int(total->rows[0][0]);

    // A page so far out that its offset overflows simply finds nothing.
    constexpr auto kFar = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto size = static_cast<std::uint64_t>(p.page_size);
    const auto before = static_cast<std::uint64_t>(p.page - 1);
    // Pages count from 1: page 3 of 50 rows skips 100. Dividing tests for overflow without causing
    // it, and the check on zero keeps page 1 from dividing by zero.
    const std::uint64_t offset = before != 0 && size > kFar / before ? kFar : size * before;
    params.emplace_back(size);
    params.emplace_back(offset);
    // The id settles the order of rows with the same start, so they do not shift between pages.
    auto rows = db::find<ScreenViewAudit>(
        db, where + " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?", params);
    if (!rows) return rows.error();
    out.rows = std::move(*rows);
    return out;
}

std::optional<std::int64_t> seconds_watched(const ScreenViewAudit& row) {
    if (!row.ended_at) return std::nullopt;
    auto d = std::chrono::duration_cast<std::chrono::seconds>(*row.ended_at - row.started_at);
    // Part seconds are cut off, so 90.9 becomes 90. An end before the start, as after a clock set
    // back, counts as 0.
    return d.count() < 0 ? 0 : d.count();
}

}  // namespace tavrin::audit
