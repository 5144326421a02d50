/*
 * Keeps the attendance records of a class: computes them from presence, reads them for display and
 * for a push, and lets a teacher's correction override the computed status. The parts meet in
 * three columns of attendance_results. The teacher flag makes a recalculation keep the status,
 * while the update time set against the push time tells whether a pushed record has changed since.
 * Hence update times move only when a value changes, on a teacher's correction or on a push.
 * Writers tell the change hook after their write, outside the transaction where there is one.
 */
#include "attendance/records.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "attendance/rules.hpp"
#include "db/record.hpp"
#include "db/select_list.hpp"
#include "db/update.hpp"

namespace tavrin::attendance {

using models::AttendanceResult;
using models::ClassSchedule;
using models::StudentSession;

namespace {

// A record read from the columns that start at `from`, or nothing when the
// join found none (its key column is NULL).
template <class R>
std::optional<R> joined_record(const std::vector<db::Value>& row, std::size_t from) {
    if (from >= row.size() || db::is_null(row[from])) return std::nullopt;
    // The part runs to the end of the row, so the record's columns must be the last ones selected,
    // with the key first among them.
    std::vector<db::Value> part(row.begin() + static_cast<std::ptrdiff_t>(from), row.end());
    return db::from_row<R>(part);
}

// Presence rows stored under period 0 count as period 1.
std::int64_t alternate_period(std::int64_t period) {
    // Period 1 makes the queries look in (1, 0), period 3 in (3, 3), so one SQL text with two
    // placeholders serves both cases.
    return period == 1 ? 0 : period;
}

// Members per INSERT. A member binds nine parameters, so a full batch binds 4,500, well under
// MySQL's limit of 65,535 placeholders in a prepared statement.
constexpr std::size_t kUpsertBatch = 500;

}  // namespace

Result<std::optional<ClassSchedule>> resolveScheduleForPeriod(db::Database& db,
                                                              std::int64_t class_rk_id, int day,
                                                              std::int64_t period) {
    // One read of the day serves both rules: the slot numbered `period`
    // (the first by id), else the period-th by start time.
    auto slots = db::find<ClassSchedule>(
        db, "WHERE class_rk_id = ? AND day_of_week = ? ORDER BY start_time, id",
        {class_rk_id, std::int64_t{day}});
    if (!slots) return slots.error();
    const ClassSchedule* numbered = nullptr;
    // The rows come in start-time order, so the lowest id among slots with the same number has to
    // be looked for.
    for (auto& s : *slots)
        if (s.period == period && (!numbered || s.id < numbered->id)) numbered = &s;
    if (numbered) return std::optional<ClassSchedule>(*numbered);
    // With slots numbered 5 and 6, period 2 gives the one that starts second. Period 0, or one
    // beyond the day's slots, gives an empty optional, which is a success and not an error.
    if (period > 0 && static_cast<std::size_t>(period) <= slots->size())
        return std::optional<ClassSchedule>((*slots)[static_cast<std::size_t>(period - 1)]);
    return std::optional<ClassSchedule>{};
}

Result<std::optional<ClassSchedule>> recalcAttendanceForPeriod(db::Database& db,
                                                               std::int64_t class_rk_id,
                                                               const std::string& date,
                                                               std::int64_t period, int day,
                                                               const ClassChangeHook& changed) {
    auto slot = resolveScheduleForPeriod(db, class_rk_id, day, period);
    // A failed read and a missing slot both leave here, before anything is written and without a
    // call to `changed`.
    if (!slot || !*slot) return slot;
    const std::int64_t slot_minutes = ShiftDurationMinutes((*slot)->start_time, (*slot)->end_time);

    // One row per member, even without presence: the seconds are then NULL. The descending order
    // prefers a record of period 1 to one of period 0.
    auto members = db.query(
        "SELECT cs.student_rk_id, (SELECT ss.online_seconds FROM student_sessions ss "
        "WHERE ss.student_rk_id = cs.student_rk_id AND ss.class_rk_id = cs.class_rk_id AND "
        "ss.session_date = ? AND ss.period IN (?, ?) ORDER BY ss.period DESC LIMIT 1) "
        "FROM class_students cs WHERE cs.class_rk_id = ? ORDER BY cs.student_rk_id",
        {date, period, alternate_period(period), class_rk_id});
    if (!members) return members.error();

    // A teacher's status stays. The update time moves only when a value
    // does: opening a pushed period must not make it read as changed since
    // its push. It is assigned first, so it compares the stored values.
    constexpr std::string_view head =
        "INSERT INTO attendance_results (created_at, updated_at, class_rk_id, session_date, "
        "period, student_rk_id, status, status_label, online_minutes, status_edited_by_teacher) "
        "VALUES ";
    // The online minutes are refreshed even under a teacher's status. The teacher flag and the
    // push time are not assigned, so an existing record keeps both.
    constexpr std::string_view tail =
        " ON DUPLICATE KEY UPDATE updated_at = IF(online_minutes = VALUES(online_minutes) AND "
        "(status_edited_by_teacher OR (status = VALUES(status) AND "
        "status_label = VALUES(status_label))), updated_at, VALUES(updated_at)), "
        "online_minutes = VALUES(online_minutes), "
        "status = IF(status_edited_by_teacher, status, VALUES(status)), "
        "status_label = IF(status_edited_by_teacher, status_label, VALUES(status_label))";
    // One stamp serves every batch. It is rounded to the millisecond, the same step
    // instant_after_stamps() waits on.
    const Time stamp = round_ms(now());
    auto& rows = members->rows;
    // A large class is written in several statements: a failure after the
    // first leaves part of the period written, which is told all the same.
    auto write = [&]() -> Status {
        for (std::size_t begin = 0; begin < rows.size(); begin += kUpsertBatch) {
            std::size_t end = std::min(rows.size(), begin + kUpsertBatch);
            std::string sql(head);
            db::Params params;
            for (std::size_t i = begin; i < end; ++i) {
                // Started minutes are dropped before the status is worked out. In a slot of 120
                // minutes, 6,119 seconds are 101 minutes, a share of about 0.84 and so half
                // absent; 6,120 seconds are 102 minutes, a share of 0.85 and so present.
                std::int64_t minutes = db::as_int(rows[i][1]) / 60;
                std::int64_t status = status_for(minutes, slot_minutes);
                sql += i == begin ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, FALSE)"
                                  : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, FALSE)";
                params.insert(params.end(),
                              {stamp, stamp, class_rk_id, date, period, db::as_int(rows[i][0]),
                               status, std::string(AttendanceStatusLabel(status)), minutes});
            }
            sql += tail;
            if (auto r = db.exec(sql, params); !r) return r.error();
        }
        return {};
    };
    auto written = write();
    // Comes before the check of `written`, because earlier batches may be stored when a later one
    // fails. A class without members is announced too, though no statement ran.
    announce(changed, class_rk_id);
    if (!written) return written.error();
    return slot;
}

// The first query lists the members with their records, the second sums up the push state of the
// period. If the second fails, the rows are still shown, with no push time and not dirty.
PeriodView read_period(db::Database& db, std::int64_t class_rk_id, const std::string& date,
                       std::int64_t period) {
    PeriodView v;
    auto rows =
        db.query("SELECT s.rk_id, s.student_code, s.full_name, s.email, " +
                     db::select_list(AttendanceResult::table(), "a") +
                     " FROM class_students cs LEFT JOIN students s ON s.rk_id = cs.student_rk_id "
                     "LEFT JOIN attendance_results a ON a.class_rk_id = cs.class_rk_id AND "
                     "a.session_date = ? AND a.period = ? AND a.student_rk_id = cs.student_rk_id "
                     "WHERE cs.class_rk_id = ? ORDER BY s.id",
                 {date, period, class_rk_id});
    if (!rows) return v;
    // Set before members without a student row are skipped, so it can be true while `rows` stays
    // empty.
    v.has_members = !rows->empty();
    for (auto& r : rows->rows) {
        if (db::is_null(r[0])) continue;  // a member without a student row
        AttendanceRow row{db::as_int(r[0]), db::as_string(r[1]), db::as_string(r[2]),
                          db::as_string(r[3]), joined_record<AttendanceResult>(r, 4)};
        v.rows.push_back(std::move(row));
    }
    // Covers every record of the period, also those of students who are no longer members. The
    // comparison is strict because mark_pushed() writes the same instant to both columns, which
    // must read as unchanged.
    auto shift = db.query(
        "SELECT MAX(pushed_to_qldt_at), COALESCE(MAX(pushed_to_qldt_at IS NOT NULL AND "
        "updated_at > pushed_to_qldt_at), 0) FROM attendance_results WHERE class_rk_id = ? AND "
        "session_date = ? AND period = ?",
        {class_rk_id, date, period});
    if (shift && !shift->empty()) {
        v.pushed_at = db::as_time(shift->rows[0][0]);
        v.dirty = db::as_int(shift->rows[0][1]) != 0;
    }
    return v;
}

// Ordered by period number first, unlike the start-time order resolveScheduleForPeriod() counts
// in. A failed read looks like a day without slots.
std::vector<ClassSchedule> day_slots(db::Database& db, std::int64_t class_rk_id, int day) {
    auto slots = db::find<ClassSchedule>(
        db, "WHERE class_rk_id = ? AND day_of_week = ? ORDER BY period, start_time, id",
        {class_rk_id, std::int64_t{day}});
    if (!slots) return {};
    return std::move(*slots);
}

Result<AttendanceResult> correct_status(db::Connection& c, const Correction& k) {
    std::string label(AttendanceStatusLabel(k.status));
    auto found = db::first<AttendanceResult>(
        c, "class_rk_id = ? AND session_date = ? AND period = ? AND student_rk_id = ?",
        {k.class_rk_id, k.date, k.period, k.student_rk_id});
    if (!found) return found.error();
    if (!*found) {
        // The online minutes are left at the model's default. A later recalculation fills them in
        // and, because of the flag set below, keeps this status.
        AttendanceResult r;
        r.class_rk_id = k.class_rk_id;
        r.session_date = k.date;
        r.period = k.period;
        r.student_rk_id = k.student_rk_id;
        r.status = k.status;
        r.status_label = label;
        r.status_edited_by_teacher = true;
        if (auto st = db::insert(c, r); !st) return st.error();
        return r;
    }
    AttendanceResult r = std::move(**found);
    r.status = k.status;
    r.status_label = label;
    r.status_edited_by_teacher = true;
    // Moves even when the teacher picks the status already stored, so a record pushed earlier then
    // reads as changed since its push.
    r.updated_at = round_ms(now());
    auto upd = db::update_columns(c, "attendance_results",
                                  {{"status", r.status},
                                   {"status_label", r.status_label},
                                   {"status_edited_by_teacher", true},
                                   {"updated_at", *r.updated_at}},
                                  "id = ?", {r.id}, false);
    if (!upd) return upd.error();
    return r;
}

namespace {

// The corrections of `students` in one transaction, all or nothing, then
// `changed` is told.
Result<std::vector<AttendanceResult>> correct_all(db::Database& db, Correction k,
                                                  const std::vector<std::int64_t>& students,
                                                  const ClassChangeHook& changed) {
    // Filled in the order of `students`, one record for each entry.
    std::vector<AttendanceResult> stored;
    auto done = db.transaction([&](db::Connection& c) -> Status {
        stored.clear();  // a transaction retried starts over
        for (auto student : students) {
            k.student_rk_id = student;
            auto r = correct_status(c, k);
            if (!r) return r.error();
            stored.push_back(std::move(*r));
        }
        return {};
    });
    if (!done) return done.error();
    // Reached only once the transaction has succeeded, so the hook does not hear of corrections
    // that were rolled back.
    announce(changed, k.class_rk_id);
    return stored;
}

}  // namespace

Result<AttendanceResult> correct_status(db::Database& db, const Correction& k,
                                        const ClassChangeHook& changed) {
    auto stored = correct_all(db, k, {k.student_rk_id}, changed);
    if (!stored) return stored.error();
    // The list held one student, so a success has exactly one record and front() is valid.
    return std::move(stored->front());
}

Status correct_statuses(db::Database& db, Correction k, const std::vector<std::int64_t>& students,
                        const ClassChangeHook& changed) {
    // The student id inside `k` is not used, as correct_all() replaces it for each entry of the
    // list. An empty list corrects nothing but still tells `changed`.
    auto stored = correct_all(db, std::move(k), students, changed);
    if (!stored) return stored.error();
    return {};
}

Result<std::vector<AttendanceResult>> period_records(db::Database& db, std::int64_t class_rk_id,
                                                     const std::string& date, std::int64_t period) {
    return db::find<AttendanceResult>(
        db, "WHERE class_rk_id = ? AND session_date = ? AND period = ? ORDER BY id",
        {class_rk_id, date, period});
}

Status mark_pushed(db::Database& db, std::int64_t class_rk_id, const std::string& date,
                   std::int64_t period, Time read_at, Time at) {
    // The same instant in both columns: a record is changed after its push
    // only when its update time moves past the push time. A record changed
    // since the payload was read keeps its older stamp, so it still reads as
    // not sent.
    auto r = db::update_columns(db, "attendance_results",
                                {{"pushed_to_qldt_at", at}, {"updated_at", at}},
                                "class_rk_id = ? AND session_date = ? AND period = ? AND "
                                "updated_at < ?",
                                {class_rk_id, date, period, read_at}, false);
    if (!r) return r.error();
    return {};
}

Time instant_after_stamps() {
    // Stamps made before the call may equal this value, so it is not late enough itself. If it
    // reads 6 ms, the loop gives 7 ms or later; mark_pushed() can then take in a record stamped 6
    // with its strict comparison.
    const Time latest = round_ms(now());
    for (;;) {
        const Time t = round_ms(now());
        if (t > latest) return t;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Joining on the id picked by the subquery gives a member one row at most, even with presence
// under both period 0 and period 1. Unlike read_period(), a failed read is returned as an error.
Result<SessionLogView> read_session_logs(db::Database& db, std::int64_t class_rk_id,
                                         const std::string& date, std::int64_t period) {
    auto rows = db.query(
        "SELECT s.rk_id, s.student_code, s.full_name, s.email, " +
            db::select_list(StudentSession::table(), "ss") +
            " FROM class_students cs LEFT JOIN students s ON s.rk_id = cs.student_rk_id "
            "LEFT JOIN student_sessions ss ON ss.id = (SELECT x.id FROM student_sessions x "
            "WHERE x.class_rk_id = cs.class_rk_id AND x.session_date = ? AND "
            "x.student_rk_id = cs.student_rk_id AND x.period IN (?, ?) "
            "ORDER BY x.period DESC LIMIT 1) WHERE cs.class_rk_id = ? ORDER BY s.id",
        {date, period, alternate_period(period), class_rk_id});
    if (!rows) return rows.error();
    SessionLogView v;
    v.has_members = !rows->empty();
    for (auto& r : rows->rows) {
        if (db::is_null(r[0])) continue;
        v.rows.push_back({db::as_int(r[0]), db::as_string(r[1]), db::as_string(r[2]),
                          db::as_string(r[3]), joined_record<StudentSession>(r, 4)});
    }
    return v;
}

}  // namespace tavrin::attendance
