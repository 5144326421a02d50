/*
 * Copies the portal's classes into the database, one after another, on a background thread. A run
 * fetches the class list, then for each class gathers courses and students from the portal and
 * only afterwards writes them in one transaction. The first class that fails to save ends the run,
 * while those committed before it stay. Only a run that got through the whole list deletes the
 * classes missing from it. Progress and errors go through the status, which is also stored in the
 * database once sharing is set up.
 */
#include "sync/classes_job.hpp"

#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "models/classes.hpp"
#include "portal/courses.hpp"
#include "portal/students.hpp"

namespace tavrin::sync {

namespace json = boost::json;
using models::Class;

// The keys must match those classes_status_from_json reads, since a status stored by one instance
// is parsed by another. An empty error is left out, so the reader accepts a status without one.
json::object to_json(const ClassesSyncStatus& s) {
    json::object o;
    o["running"] = s.running;
    o["done"] = s.done;
    if (!s.error.empty()) o["error"] = s.error;
    o["total"] = s.total;
    o["synced"] = s.synced;
    o["updatedAt"] = s.updated_at;
    return o;
}

Result<ClassesSyncStatus> classes_status_from_json(const json::object& o) {
    ClassesSyncStatus s;
    if (!read_field(o, "running", s.running) || !read_field(o, "done", s.done) ||
        !read_field(o, "total", s.total) || !read_field(o, "synced", s.synced) ||
        !read_field(o, "updatedAt", s.updated_at))
        return make_error("sync:classes: the stored status lacks a field");
    if (o.contains("error") && !read_field(o, "error", s.error))
        return make_error("sync:classes: the stored status has an error that is not a text");
    return s;
}

ClassesSyncJob::ClassesSyncJob(Pacing pacing) : pacing_(pacing) {}

void ClassesSyncJob::Share(db::Database& db) {
    // The name is both the lease's and the stored status's, and load_status matches the two tables
    // on it, so both uses here must stay the same. The listener keeps a reference to db, which
    // must outlive the job's runs.
    sharing_ = {&db, "sync:classes"};
    status_.listen([&db](const ClassesSyncStatus& s, Time at) {
        store_status(db, "sync:classes", to_json(s), at);
    });
}

Result<bool> ClassesSyncJob::Start(db::Database& db, const portal::Client& client,
                                   std::string token) {
    // The run keeps references to db and client, so both must live until it has ended; the token
    // is moved into the closure and lives with it.
    return thread_.start(
        status_, sharing_, ClassesSyncStatus{},
        [this, &db, &client, token = std::move(token)] { run(db, client, token); });
}

ClassesSyncStatus ClassesSyncJob::Status() const {
    return status_.get();
}

Result<ClassesSyncStatus> ClassesSyncJob::StatusAcrossInstances(db::Database& db) const {
    return shared_status(status_, sharing_, db, &classes_status_from_json);
}

namespace {

// Statements of many rows are cut at this many, far below the server's limit
// on bound parameters.
constexpr std::size_t kRowsPerStatement = 1000;

Class class_row(const portal::ClassDTO& c) {
    Class row;
    row.rk_id = c.id;
    row.name = c.name;
    row.class_code = c.class_code;
    row.type = c.type;
    row.student_count = c.student_count;
    // Without these, the specialization and system columns keep their defaults, and write_class
    // writes those over whatever an existing row held.
    if (c.specializes) {
        row.specialize_rk_id = c.specializes->id;
        row.specialize_name = c.specializes->name;
        if (c.specializes->systems) {
            row.system_rk_id = c.specializes->systems->id;
            row.system_code = c.specializes->systems->system_code;
            row.system_name = c.specializes->systems->name;
        }
    }
    return row;
}

// What the portal says about one class beyond its own record, fetched before
// the class's transaction begins so that no transaction waits on the portal.
struct ClassExtras {
    std::vector<portal::ClassCourseDTO> courses;
    // Present when the dashboard was read: the class's members are replaced
    // by these (possibly none). Absent: the members stay as they are.
    std::optional<std::vector<models::Student>> students;
};

ClassExtras fetch_extras(const portal::Client& client, const portal::Context& ctx,
                         const std::string& token, const portal::ClassDTO& c) {
    ClassExtras x;
    std::vector<portal::ClassCourseDTO> own;
    // Entries without a positive id are dropped. What remains is the whole course list when the
    // live call below fails or returns nothing; neither case ends the run.
    for (auto& ref : c.courses)
        if (ref.id > 0) own.push_back({ref.id, ref.name, ""});
    x.courses = std::move(own);
    if (auto live = client.GetClassCourses(ctx, token, c.id); live && !live->data.empty())
        x.courses = portal::MergeClassCourses(x.courses, portal::qldtCourseItemsToDTO(live->data));

    if (!c.courses.empty() && c.courses.front().id > 0) {
        const std::int64_t course_id = c.courses.front().id;
        // A dashboard that can't be fetched or parsed is only logged. The students then stay
        // absent, so write_class leaves the stored memberships alone instead of emptying the
        // class.
        auto body = client.GetClassDashboard(ctx, token, c.id, course_id);
        if (!body) {
            log::info("Warning: failed to get dashboard for class ID {}, course ID {}: {}", c.id,
                      course_id, body.error().message);
        } else if (auto students = portal::extractStudentsFromDashboard(*body); !students) {
            log::info("Warning: failed to parse students from dashboard class {}: {}", c.id,
                      students.error().message);
        } else {
            x.students = std::move(*students);
        }
    } else {
        x.students.emplace();  // no usable first course: the class has no members
    }
    return x;
}

Status fail(std::string prefix, const Error& e) {
    return make_error(std::move(prefix) + e.message);
}

// Steps inside the class's transaction; the message says which one failed.
Status write_class(db::Connection& c, const portal::ClassDTO& dto, ClassExtras& x) {
    Class row = class_row(dto);
    auto existing = db::first<Class>(c, "rk_id = ?", {row.rk_id});
    if (!existing) return fail("Lookup class failed: ", existing.error());
    if (!*existing) {
        row.is_studying = false;
        if (auto st = db::insert(c, row); !st) return fail("Failed to insert class: ", st.error());
    } else {
        // Every mirrored column, never is_studying: a teacher may switch it
        // while the sync runs.
        auto res = db::update_columns(c, "classes",
                                      {{"rk_id", row.rk_id},
                                       {"name", row.name},
                                       {"class_code", row.class_code},
                                       {"type", row.type},
                                       {"student_count", row.student_count},
                                       {"specialize_rk_id", db::to_value(row.specialize_rk_id)},
                                       {"specialize_name", db::to_value(row.specialize_name)},
                                       {"system_rk_id", db::to_value(row.system_rk_id)},
                                       {"system_code", db::to_value(row.system_code)},
                                       {"system_name", db::to_value(row.system_name)}},
                                      "id = ?", {(*existing)->id});
        if (!res) return fail("Failed to update class: ", res.error());
    }

    // An empty list changes nothing here: courses saved by an earlier run stay.
    if (!x.courses.empty()) {
        if (auto st = portal::UpsertClassCourses(c, dto.id, x.courses); !st)
            return fail("Failed to save class courses: ", st.error());
    }

    if (!x.students) return {};
    auto& students = *x.students;
    // With 2500 students the chunks are 0 to 999, 1000 to 1999 and 2000 to 2499; std::min cuts the
    // last one short.
    for (std::size_t i = 0; i < students.size(); i += kRowsPerStatement) {
        auto end = std::min(students.size(), i + kRowsPerStatement);
        std::vector<models::Student> chunk(std::make_move_iterator(students.begin() + i),
                                           std::make_move_iterator(students.begin() + end));
        if (auto st = portal::UpsertStudents(c, chunk); !st)
            return fail("Failed to save class students: ", st.error());
    }
    // Clearing first drops students who left the class, since the upsert below only adds pairs.
    // Both belong to one transaction, so a failed insert doesn't leave the class without members.
    // With an empty list the delete still runs and the class ends with none.
    if (auto res = c.exec("DELETE FROM `class_students` WHERE class_rk_id = ?", {dto.id}); !res)
        return fail("Failed to clear old class students mapping: ", res.error());
    for (std::size_t i = 0; i < students.size(); i += kRowsPerStatement) {
        db::Upsert pairs{"class_students", {"class_rk_id", "student_rk_id"}, {}, {}, {}};
        auto end = std::min(students.size(), i + kRowsPerStatement);
        for (std::size_t j = i; j < end; ++j) pairs.rows.push_back({dto.id, students[j].rk_id});
        if (auto res = db::upsert(c, pairs); !res)
            return fail("Failed to map class students: ", res.error());
    }
    return {};
}

// One class in one transaction; the error texts name the failing step.
Status sync_class(db::Database& db, const portal::ClassDTO& dto, ClassExtras& x) {
    // The flags tell apart errors that all arrive as one failed status: began still false means
    // the callback never ran, written true means the writes succeeded and the commit did not.
    // Otherwise the message from write_class already names the step and is passed on as it is.
    bool began = false, written = false;
    auto st = db.transaction([&](db::Connection& c) -> Status {
        began = true;
        auto r = write_class(c, dto, x);
        written = r.ok();
        return r;
    });
    if (st) return {};
    if (!began) return fail("Failed to start transaction: ", st.error());
    if (written) return fail("Transaction commit failed: ", st.error());
    return st;
}

}  // namespace

void ClassesSyncJob::run(db::Database& db, const portal::Client& client, const std::string& token) {
    const auto ctx = portal::Context::with_timeout(pacing_.deadline);
    auto classes = client.GetClassesBySystem(ctx, token, 0);
    // Here fail only records the error. The status stops reading as running when launch_run calls
    // end after this method returns, and end sets done only if the error is empty.
    if (!classes) return status_.fail("Failed to fetch classes: " + classes.error().message);

    std::vector<db::Value> ids;
    ids.reserve(classes->data.size());
    for (auto& c : classes->data) ids.emplace_back(c.id);
    status_.update(
        [&](ClassesSyncStatus& s) { s.total = static_cast<std::int64_t>(classes->data.size()); });

    std::int64_t synced = 0;
    for (auto& dto : classes->data) {
        // Checked between classes, so one class's writes aren't cut off halfway. A stop asked for
        // after the last check no longer prevents the removal below.
        if (thread_.stopping()) return status_.fail("sync stopped: the server is shutting down");
        ClassExtras extras = fetch_extras(client, ctx, token, dto);
        // The class, its courses, and its students with their memberships.
        const std::uint64_t rows =
            1 + extras.courses.size() + (extras.students ? 2 * extras.students->size() : 0);
        if (auto st = sync_class(db, dto, extras); !st) return status_.fail(st.error().message);
        // Added only after the commit. A class with 3 courses and 40 fetched students counts 1 + 3
        // + 2 * 40 = 84, and without a student list just 4. Relaxed order is enough for a plain
        // counter that publishes no other data.
        rows_written_.fetch_add(rows, std::memory_order_relaxed);
        if (changed_) changed_();
        status_.update([&](ClassesSyncStatus& s) { s.synced = ++synced; });
        thread_.pause(pacing_.pause);
    }

    // Classes the portal no longer lists. Rows of other tables that refer to
    // them (timetables, memberships, attendance) stay.
    // A failed deletion ends the run with its error: the dropped classes
    // are still listed, and the run must not read as done.
    Result<db::ExecResult> removed = db::ExecResult{};
    // MySQL takes no empty NOT IN list, so an empty answer from the portal gets its own statement,
    // which clears the table.
    if (ids.empty()) {
        removed = db.exec("DELETE FROM `classes`");
    } else {
        std::string sql = "DELETE FROM `classes` WHERE rk_id NOT IN (";
        for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
        sql += ")";
        removed = db.exec(sql, ids);
    }
    if (changed_) changed_();
    if (!removed)
        return status_.fail("Failed to remove classes the portal no longer lists: " +
                            removed.error().message);
}

}  // namespace tavrin::sync
