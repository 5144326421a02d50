/*
 * Stores and reads job statuses as JSON rows and drives the one thread a job runs on. Launching
 * joins the previous thread first, pausing lets the run sleep between steps, and stopping raises a
 * flag that cuts the sleep short and then joins. The flag is never lowered again, so a run
 * launched later finds it set.
 */
#include "sync/job.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <ctime>
#include <exception>

#include "core/log.hpp"
#include "db/value.hpp"

namespace tavrin::sync {

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

void store_status(db::Database& db, const std::string& name, const boost::json::object& status,
                  Time at) {
    // One row per name, overwritten by each change. The time has its own column because
    // shared_status compares it, and the JSON holds only whole seconds.
    auto r = db.exec(
        "INSERT INTO `job_status` (name, status, updated_at) VALUES (?, ?, ?) ON DUPLICATE KEY "
        "UPDATE status = VALUES(status), updated_at = VALUES(updated_at)",
        {name, boost::json::serialize(status), at});
    if (!r) log::error("{}: storing the status failed: {}", name, r.error().message);
}

Result<std::optional<StoredStatus>> load_status(db::Database& db, const std::string& name) {
    // The lease is judged by the database's clock within the same query, so instances whose clocks
    // differ still agree on it.
    auto r = db.query(
        "SELECT j.status, j.updated_at, EXISTS(SELECT 1 FROM `leases` AS l WHERE l.name = j.name "
        "AND l.expires_at >= NOW(6)) FROM `job_status` AS j WHERE j.name = ?",
        {name});
    if (!r) return r.error();
    if (r->empty()) return std::optional<StoredStatus>();
    const auto& row = r->rows[0];
    boost::system::error_code ec;
    auto parsed = boost::json::parse(db::as_string(row[0]), ec);
    if (ec || !parsed.is_object())
        return make_error(name + ": the stored status is not a JSON object");
    auto at = db::as_time(row[1]);
    if (!at) return make_error(name + ": the stored status has no time");
    return std::optional<StoredStatus>(
        StoredStatus{std::move(parsed.as_object()), *at, db::as_int(row[2]) != 0});
}

bool read_field(const boost::json::object& o, std::string_view key, bool& out) {
    auto* v = o.if_contains(key);
    if (!v || !v->is_bool()) return false;
    out = v->get_bool();
    return true;
}

bool read_field(const boost::json::object& o, std::string_view key, std::int64_t& out) {
    auto* v = o.if_contains(key);
    if (!v) return false;
    // A number above INT64_MAX, such as 9223372036854775808, is refused rather than wrapped to a
    // negative one, and so is a double such as 3.0.
    if (v->is_int64()) {
        out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
        out = static_cast<std::int64_t>(v->get_uint64());
    } else {
        return false;
    }
    return true;
}

bool read_field(const boost::json::object& o, std::string_view key, std::string& out) {
    auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
}

RunThread::~RunThread() {
    stop();
}

void RunThread::stop() {
    {
        // Set under the lock that pause holds while it tests the flag; otherwise the notify could
        // fall between that test and the sleep, and the pause would run its full length.
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    wait();
}

void RunThread::launch(std::function<void()> body,
                       std::function<void(const std::string& what)> escaped) {
    std::lock_guard lk(thread_mu_);
    // Assigning to a std::thread that is still joinable terminates the process, even if its body
    // has returned.
    if (thread_.joinable()) thread_.join();  // the previous run has ended
    thread_ = std::thread([name = name_, body = std::move(body), escaped = std::move(escaped)] {
        std::string what;
        try {
            body();
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        log::error("{}: run failed: {}", name, what);
        if (escaped) escaped(what);
    });
}

void RunThread::wait() {
    // Held through the join so that two callers never join the same thread. The run itself must
    // not call this, as a thread can't join itself.
    std::lock_guard lk(thread_mu_);
    if (thread_.joinable()) thread_.join();
}

void RunThread::pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

}  // namespace tavrin::sync
