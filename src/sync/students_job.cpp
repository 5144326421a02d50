/*
 * Copies the portal's students into the database page by page on a background thread. Each page is
 * fetched, upserted and then added to the status, and the run ends at an empty page, a short page
 * or once the announced total is reached. No transaction spans the pages, so those saved before a
 * failure stay. Nothing is deleted: students the portal no longer lists keep their rows.
 */
#include "sync/students_job.hpp"

#include <mutex>

#include "models/classes.hpp"
#include "portal/students.hpp"

namespace tavrin::sync {

namespace json = boost::json;

json::object to_json(const StudentsSyncStatus& s) {
    json::object o;
    o["running"] = s.running;
    o["done"] = s.done;
    if (!s.error.empty()) o["error"] = s.error;
    o["page"] = s.page;
    o["pageSize"] = s.page_size;
    o["total"] = s.total;
    o["synced"] = s.synced;
    o["updatedAt"] = s.updated_at;
    return o;
}

// What to_json writes without a condition is required here; the error may be missing because
// to_json leaves out an empty one.
Result<StudentsSyncStatus> students_status_from_json(const json::object& o) {
    StudentsSyncStatus s;
    if (!read_field(o, "running", s.running) || !read_field(o, "done", s.done) ||
        !read_field(o, "page", s.page) || !read_field(o, "pageSize", s.page_size) ||
        !read_field(o, "total", s.total) || !read_field(o, "synced", s.synced) ||
        !read_field(o, "updatedAt", s.updated_at))
        return make_error("sync:students: the stored status lacks a field");
    if (o.contains("error") && !read_field(o, "error", s.error))
        return make_error("sync:students: the stored status has an error that is not a text");
    return s;
}

StudentsSyncJob::StudentsSyncJob(Pacing pacing) : pacing_(pacing) {}

void StudentsSyncJob::Share(db::Database& db) {
    // The lease and the stored status share this name, and the listener must use the same one for
    // load_status to match them.
    sharing_ = {&db, "sync:students"};
    status_.listen([&db](const StudentsSyncStatus& s, Time at) {
        store_status(db, "sync:students", to_json(s), at);
    });
}

Result<bool> StudentsSyncJob::Start(db::Database& db, const portal::Client& client,
                                    std::string token) {
    StudentsSyncStatus fresh;
    // Set before the start so that a status read before the first page arrives already shows it.
    fresh.page_size = kStudentPageSize;
    return thread_.start(
        status_, sharing_, std::move(fresh),
        [this, &db, &client, token = std::move(token)] { run(db, client, token); });
}

StudentsSyncStatus StudentsSyncJob::Status() const {
    return status_.get();
}

Result<StudentsSyncStatus> StudentsSyncJob::StatusAcrossInstances(db::Database& db) const {
    return shared_status(status_, sharing_, db, &students_status_from_json);
}

void StudentsSyncJob::run(db::Database& db, const portal::Client& client,
                          const std::string& token) {
    const auto ctx = portal::Context::with_timeout(pacing_.deadline);
    std::int64_t total = 0, synced = 0;
    std::vector<models::Student> rows;
    rows.reserve(kStudentPageSize);
    for (std::int64_t page = 1;; ++page) {
        if (thread_.stopping()) return status_.fail("sync stopped: the server is shutting down");
        auto answer = client.GetStudents(ctx, token, page, kStudentPageSize);
        if (!answer) return status_.fail(answer.error().message);
        // The first total that isn't zero counts for the whole run, even if later pages announce
        // another.
        if (total == 0) total = answer->total;
        // A plain return leaves the error empty, so the run ends as done.
        if (answer->data.empty()) return;

        // A page is one statement of at most 100 rows.
        const auto count = static_cast<std::int64_t>(answer->data.size());
        // An answer longer than asked for is cut: with a page size of 100, 230 rows go out as 100,
        // 100 and 30.
        for (std::size_t i = 0; i < answer->data.size(); i += kStudentPageSize) {
            rows.clear();
            auto end = std::min(answer->data.size(), i + kStudentPageSize);
            for (std::size_t j = i; j < end; ++j)
                rows.push_back(portal::StudentRowFromDTO(answer->data[j]));
            if (auto st = portal::UpsertStudents(db, rows); !st)
                return status_.fail("Failed to save students to DB: " + st.error().message);
            rows_written_.fetch_add(rows.size(), std::memory_order_relaxed);
        }
        synced += count;
        status_.update([&](StudentsSyncStatus& s) {
            s.page = page;
            s.page_size = kStudentPageSize;
            s.total = total;
            s.synced = synced;
        });
        // With a total of 250 and pages of 100, synced goes 100, 200, 250, and the third page ends
        // the run without a fourth request.
        if (synced >= total || count < kStudentPageSize) return;
        thread_.pause(pacing_.pause);
    }
}

}  // namespace tavrin::sync
