/*
 * Reads class timetables out of the database and carries out the edits made to them. Student reads
 * join class memberships to active slots, sort the rows in memory and fold them into a class list
 * and a slot list, which the current-class lookup hands to resolve_active_class together with the
 * day and minute. The single-student and period lookups turn a failed query into a default answer,
 * while the batch, staff and conflict reads return the error. Edits call the change hook only
 * after their statements have succeeded.
 */
#include "attendance/timetable.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "core/text.hpp"
#include "db/in_list.hpp"
#include "db/record.hpp"

namespace tavrin::attendance {

using models::ClassSchedule;

namespace {

// The is_active test sits in the join condition, not in WHERE, so a class whose slots are all
// switched off still yields one row with a null slot id. The column order matters: the loader
// reads the class from column 0 and the slot from column 1 on.
constexpr std::string_view kStudentTimetableSql =
    "SELECT cs.class_rk_id, s.id, s.day_of_week, s.period, s.start_time, s.end_time, "
    "s.course_id, s.course_name FROM class_students cs "
    "LEFT JOIN class_schedules s ON s.class_rk_id = cs.class_rk_id AND s.is_active = TRUE "
    "WHERE cs.student_rk_id = ?";

}  // namespace

void sort_by_class_then_slot(std::vector<std::vector<db::Value>>& rows, std::size_t slot_column) {
    // A null slot id is never converted; has_slot puts such a row ahead of the class's real slots
    // and 0 only fills the tuple. Rows (7, 12), (3, null), (7, 5) come out as (3, null), (7, 5),
    // (7, 12).
    auto key = [slot_column](const std::vector<db::Value>& r) {
        bool has_slot = !db::is_null(r[slot_column]);
        return std::tuple(db::as_int(r[0]), has_slot, has_slot ? db::as_uint(r[slot_column]) : 0);
    };
    std::sort(rows.begin(), rows.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
}

// Reads seven consecutive columns starting at `at`, so a query feeding it must keep that order.
// Callers skip rows with a null slot id first. is_active is set rather than read, because both
// student queries join active slots only.
ClassSchedule active_slot_from_row(const std::vector<db::Value>& r, std::size_t at,
                                   std::int64_t class_rk_id) {
    ClassSchedule s;
    s.id = db::as_uint(r[at]);
    s.class_rk_id = class_rk_id;
    s.day_of_week = db::as_int(r[at + 1]);
    s.period = db::as_int(r[at + 2]);
    s.start_time = db::as_string(r[at + 3]);
    s.end_time = db::as_string(r[at + 4]);
    s.course_id = db::as_int(r[at + 5]);
    s.course_name = db::as_string(r[at + 6]);
    s.is_active = true;
    return s;
}

StudentTimetable load_student_timetable(db::Database& db, std::int64_t student_rk_id) {
    StudentTimetable t;
    auto rows = db.query(kStudentTimetableSql, {student_rk_id});
    // A failed query looks the same to the caller as a student without classes.
    if (!rows) return t;
    sort_by_class_then_slot(rows->rows, 1);
    for (auto& r : rows->rows) {
        std::int64_t class_rk_id = db::as_int(r[0]);
        // Comparing with the last entry alone removes duplicates only because the rows are sorted
        // by class: 3, 7, 7 becomes 3, 7.
        if (t.classes.empty() || t.classes.back() != class_rk_id) t.classes.push_back(class_rk_id);
        if (db::is_null(r[1])) continue;  // a class without active slots
        t.active_slots.push_back(active_slot_from_row(r, 1, class_rk_id));
    }
    return t;
}

Result<std::unordered_map<std::int64_t, StudentTimetable>> load_student_timetables(
    db::Database& db, const std::vector<std::int64_t>& students) {
    std::unordered_map<std::int64_t, StudentTimetable> out;
    // Gives each requested student an entry up front, so one without any class is still found in
    // the result; an identifier listed twice shares one entry.
    for (auto s : students) out[s];
    if (students.empty()) return out;
    // Built once, on the first call with a non-empty list, and reused afterwards. The callback
    // supplies the statement text for n keys.
    static const db::InListStatements statements(kMaxTimetables, [](std::size_t n) {
        return "SELECT cs.student_rk_id, cs.class_rk_id, s.id, s.day_of_week, s.period, "
               "s.start_time, s.end_time, s.course_id, s.course_name FROM class_students cs "
               "LEFT JOIN class_schedules s ON s.class_rk_id = cs.class_rk_id AND s.is_active = "
               "TRUE WHERE cs.student_rk_id IN (" +
               db::repeated("?", n) + ")";
    });
    // The limit applies to the length of the list as passed, repeated identifiers included.
    if (students.size() > statements.max_keys()) return make_error("too many students at once");
    auto by_student = statements.read_grouped(db, students);
    if (!by_student) return by_student.error();
    for (auto& [student, list] : *by_student) {
        // Although the query selects the student first, the grouped rows are read with the class
        // in column 0 and the slot id in column 1, the layout of the single-student query.
        sort_by_class_then_slot(list, 1);
        StudentTimetable& t = out[student];
        for (auto& r : list) {
            std::int64_t class_rk_id = db::as_int(r[0]);
            if (t.classes.empty() || t.classes.back() != class_rk_id)
                t.classes.push_back(class_rk_id);
            if (db::is_null(r[1])) continue;
            t.active_slots.push_back(active_slot_from_row(r, 1, class_rk_id));
        }
    }
    return out;
}

ActiveClass FindActiveClassAndPeriodForStudent(db::Database& db, std::int64_t student_rk_id,
                                               Time now) {
    auto t = load_student_timetable(db, student_rk_id);
    // Day and minute come from the same instant, so the pair cannot straddle midnight.
    return resolve_active_class(t.classes, t.active_slots, scheduleDayIndex(now),
                                minute_of_day(now));
}

std::int64_t FindActiveClassForStudent(db::Database& db, std::int64_t student_rk_id, Time now) {
    return FindActiveClassAndPeriodForStudent(db, student_rk_id, now).class_rk_id;
}

std::int64_t ResolveSessionPeriodForDate(db::Database& db, std::int64_t class_rk_id,
                                         std::string_view date, std::int64_t period) {
    // A positive period is returned without a query and without being adjusted. An unreadable
    // date, a failed query and a day without active slots all give 1.
    if (period > 0) return period;
    auto day = scheduleDayFromDate(date);
    if (!day) return 1;
    auto rows = db.query(
        "SELECT period FROM class_schedules WHERE class_rk_id = ? AND day_of_week = ? AND "
        "is_active = TRUE ORDER BY period ASC, start_time ASC LIMIT 1",
        {class_rk_id, std::int64_t{*day}});
    if (!rows || rows->empty()) return 1;
    return shown_period(db::as_int(rows->rows[0][0]));
}

Result<std::vector<ClassSchedule>> class_slots(db::Database& db, std::int64_t class_rk_id) {
    // The id as last sort key gives slots with equal day, period and start time a fixed order.
    return db::find<ClassSchedule>(
        db, "WHERE class_rk_id = ? ORDER BY day_of_week, period, start_time, id", {class_rk_id});
}

// Deletes the old slots and inserts the new ones as a single multi-row statement. Each failing
// step notes its stage in `out` before returning the error, since the transaction's own result
// does not say which step failed.
SaveOutcome replace_timetable(db::Database& db, std::int64_t class_rk_id,
                              const std::vector<SlotInput>& slots, const ChangeHook& changed) {
    SaveOutcome out;
    auto done = db.transaction([&](db::Connection& c) -> Status {
        if (auto del = c.exec("DELETE FROM class_schedules WHERE class_rk_id = ?", {class_rk_id});
            !del) {
            out = {SaveFailure::clear, del.error().message};
            return del.error();
        }
        // An empty list is a deliberate clear: the delete is committed and nothing is inserted.
        if (slots.empty()) return {};
        std::string sql =
            "INSERT INTO class_schedules (class_rk_id, day_of_week, period, start_time, "
            "end_time, course_id, course_name, is_active) VALUES ";
        db::Params params;
        std::size_t kept = 0;
        for (auto& s : slots) {
            // A slot lacking either time is left out without an error, so five slots with two
            // incomplete ones save three.
            if (trim_ascii_space(s.start_time).empty() || trim_ascii_space(s.end_time).empty())
                continue;
            // kept++ yields the old count, so only the first kept slot goes without a leading
            // comma. Each group has seven placeholders, filled by the seven values below in the
            // same order.
            sql += kept++ ? ", (?, ?, ?, ?, ?, ?, ?, TRUE)" : "(?, ?, ?, ?, ?, ?, ?, TRUE)";
            params.insert(params.end(), {class_rk_id, s.day_of_week, clamp_period(s.period),
                                         s.start_time, s.end_time, s.course_id, s.course_name});
        }
        // A timetable sent with slots that all lack a time is a mistake:
        // keep the old one rather than silently clearing it.
        if (kept == 0) {
            out = {SaveFailure::insert, "no slot with both times"};
            // Returning an error here is what makes the transaction undo the delete above.
            return make_error(out.detail);
        }
        if (auto ins = c.exec(sql, params); !ins) {
            out = {SaveFailure::insert, ins.error().message};
            return ins.error();
        }
        return {};
    });
    // No stage was noted, so the failure came from the transaction itself and not from either
    // statement.
    if (!done && out.failure == SaveFailure::none)
        out = {SaveFailure::commit, done.error().message};
    // Announced after the commit, so a listener that reads the database again sees the new slots.
    if (done) announce(changed);
    return out;
}

Status delete_timetable(db::Database& db, std::int64_t class_rk_id, const ChangeHook& changed) {
    // A class without slots also counts as a success and is announced.
    auto r = db.exec("DELETE FROM class_schedules WHERE class_rk_id = ?", {class_rk_id});
    if (!r) return r.error();
    announce(changed);
    return {};
}

Result<TemplateFill> apply_standard_template(db::Database& db, std::int64_t class_rk_id,
                                             const ChangeHook& changed) {
    // Holds the (day, period) pairs in use on days 0 to 4. Switched-off slots count too, as the
    // query does not look at is_active.
    std::set<std::pair<std::int64_t, std::int64_t>> taken;
    // A failed read counts as an empty timetable, as a failed count does.
    if (auto rows = db.query(
            "SELECT DISTINCT day_of_week, period FROM class_schedules WHERE class_rk_id = ? AND "
            "day_of_week BETWEEN 0 AND 4",
            {class_rk_id})) {
        for (auto& r : rows->rows) taken.emplace(db::as_int(r[0]), db::as_int(r[1]));
    }
    TemplateFill fill;
    std::string sql =
        "INSERT INTO class_schedules (class_rk_id, day_of_week, period, start_time, end_time, "
        "course_id, course_name, is_active) VALUES ";
    db::Params params;
    for (std::int64_t day = 0; day < 5; ++day) {
        for (auto& shift : standardShiftTemplate) {
            // A shift is skipped on a taken day only: if period 2 is taken on day 1, it is still
            // created on the other four days.
            if (taken.count({day, shift.period})) {
                ++fill.skipped;
                continue;
            }
            // The course id and name are literals in the statement, so each row binds five values,
            // not seven.
            sql +=
                fill.created++ ? ", (?, ?, ?, ?, ?, 0, '', TRUE)" : "(?, ?, ?, ?, ?, 0, '', TRUE)";
            params.insert(params.end(), {class_rk_id, day, shift.period, std::string(shift.start),
                                         std::string(shift.end)});
        }
    }
    // With every pair taken the statement would end at VALUES and be invalid, so nothing is run or
    // announced.
    if (fill.created > 0) {
        if (auto ins = db.exec(sql, params); !ins) return ins.error();
        announce(changed);
    }
    return fill;
}

Result<std::vector<Conflict>> schedule_conflicts(db::Database& db, std::int64_t class_rk_id) {
    // Times are not compared: sharing a student with another class that has any slot, active or
    // not, is enough. For class 10, a student also in 11 and 12, where 12 has no slots, gives one
    // row, for 11.
    auto rows = db.query(
        "SELECT other.student_rk_id, s.full_name, s.student_code, other.class_rk_id, c.name, "
        "c.class_code FROM class_students mine JOIN class_students other ON "
        "other.student_rk_id = mine.student_rk_id AND other.class_rk_id <> mine.class_rk_id "
        "JOIN students s ON s.rk_id = other.student_rk_id "
        "JOIN classes c ON c.rk_id = other.class_rk_id "
        "WHERE mine.class_rk_id = ? AND EXISTS (SELECT 1 FROM class_schedules sc WHERE "
        "sc.class_rk_id = other.class_rk_id) ORDER BY other.student_rk_id, other.class_rk_id",
        {class_rk_id});
    if (!rows) return rows.error();
    std::vector<Conflict> out;
    for (auto& r : rows->rows)
        out.push_back({db::as_int(r[0]), db::as_string(r[1]), db::as_string(r[2]), db::as_int(r[3]),
                       db::as_string(r[4]), db::as_string(r[5])});
    return out;
}

// Loads classes, slots and allowed applications with one query each and matches them in memory,
// instead of querying per class. Any failed read fails the whole call.
Result<std::vector<TimetabledClass>> timetabled_classes(db::Database& db) {
    auto classes = db::find<models::Class>(
        db, "WHERE rk_id IN (SELECT class_rk_id FROM class_schedules) ORDER BY rk_id");
    if (!classes) return classes.error();
    std::vector<TimetabledClass> out;
    if (classes->empty()) return out;
    auto slots = db::find<ClassSchedule>(db, "ORDER BY class_rk_id, day_of_week, start_time, id");
    if (!slots) return slots.error();
    auto apps = db::find<models::ClassAllowedApp>(
        db, "WHERE class_rk_id IN (SELECT class_rk_id FROM class_schedules)");
    if (!apps) return apps.error();
    for (auto& c : *classes) {
        TimetabledClass t{c, {}, {}};
        // Picking slots in query order keeps each class's list sorted by day and start time. A
        // class without an allowed-applications row keeps an empty text.
        for (auto& s : *slots)
            if (s.class_rk_id == c.rk_id) t.slots.push_back(s);
        for (auto& a : *apps)
            if (a.class_rk_id == c.rk_id) t.allowed_apps = a.keywords;
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace tavrin::attendance
