#include "agent/snapshot.hpp"

#include <algorithm>
#include <utility>

#include "attendance/rules.hpp"
#include "attendance/timetable.hpp"

namespace tavrin::agent {

using models::ClassSchedule;

namespace {

constexpr std::string_view kClassColumns =
    "SELECT cs.class_rk_id, c.name, c.class_code, a.class_rk_id IS NOT NULL, a.keywords, s.id, "
    "s.day_of_week, s.period, s.start_time, s.end_time, s.course_id, s.course_name ";
constexpr std::string_view kClassFrom =
    "FROM class_students cs LEFT JOIN classes c ON c.rk_id = cs.class_rk_id "
    "LEFT JOIN class_allowed_apps a ON a.class_rk_id = cs.class_rk_id "
    "LEFT JOIN class_schedules s ON s.class_rk_id = cs.class_rk_id AND s.is_active = TRUE "
    "WHERE cs.student_rk_id = ?";

const std::string& snapshot_sql() {
    static const std::string sql = std::string(kClassColumns) + std::string(kClassFrom);
    return sql;
}

// The class rows, then today's presence and attendance of each class of the
// student in the same shape: the class, the record's id where the slot's
// goes, its period where the slot's goes, and a kind with the record's
// values after the class columns.
const std::string& snapshot_and_today_sql() {
    static const std::string sql =
        std::string(kClassColumns) +
        ", 0 AS kind, NULL AS online_seconds, NULL AS offline_seconds, NULL AS status, "
        "NULL AS status_label " +
        std::string(kClassFrom) +
        " UNION ALL SELECT ss.class_rk_id, NULL, NULL, 0, NULL, ss.id, NULL, ss.period, NULL, "
        "NULL, NULL, NULL, 1, ss.online_seconds, ss.offline_seconds, NULL, NULL FROM "
        "class_students cs JOIN student_sessions ss ON ss.student_rk_id = cs.student_rk_id AND "
        "ss.class_rk_id = cs.class_rk_id AND ss.session_date = ? WHERE cs.student_rk_id = ?"
        " UNION ALL SELECT r.class_rk_id, NULL, NULL, 0, NULL, r.id, NULL, r.period, NULL, NULL, "
        "NULL, NULL, 2, NULL, NULL, r.status, r.status_label FROM class_students cs JOIN "
        "attendance_results r ON r.class_rk_id = cs.class_rk_id AND r.session_date = ? AND "
        "r.student_rk_id = cs.student_rk_id WHERE cs.student_rk_id = ?";
    return sql;
}

// Classes and their switched-on slots from the class rows, in any order.
void add_class_rows(StudentSnapshot& snap, std::vector<std::vector<db::Value>>& rows) {
    attendance::sort_by_class_then_slot(rows, 5);
    for (auto& r : rows) {
        std::int64_t class_rk_id = db::as_int(r[0]);
        if (snap.classes.empty() || snap.classes.back().rk_id != class_rk_id) {
            ClassInfo info{class_rk_id, db::as_string(r[1]), db::as_string(r[2]), {}};
            if (db::as_int(r[3]) != 0) info.keywords = db::as_string(r[4]);
            snap.classes.push_back(std::move(info));
            snap.timetable.classes.push_back(class_rk_id);
        }
        if (db::is_null(r[5])) continue;
        snap.timetable.active_slots.push_back(attendance::active_slot_from_row(r, 5, class_rk_id));
    }
}

void add_exams(StudentSnapshot& snap, db::Database& db, std::int64_t student_rk_id, Time now) {
    if (auto exams = exams::read_exam_candidates(db, student_rk_id, now))
        snap.exams = std::move(*exams);
    else
        snap.read_failed = true;
}

}  // namespace

const ClassInfo* StudentSnapshot::find_class(std::int64_t rk_id) const {
    for (auto& c : classes)
        if (c.rk_id == rk_id) return &c;
    return nullptr;
}

std::vector<ClassSchedule> StudentSnapshot::slots_of(std::int64_t class_rk_id, int day) const {
    std::vector<ClassSchedule> out;
    for (auto& s : timetable.active_slots)
        if (s.class_rk_id == class_rk_id && s.day_of_week == day) out.push_back(s);
    std::stable_sort(out.begin(), out.end(), [](const ClassSchedule& a, const ClassSchedule& b) {
        if (a.period != b.period) return a.period < b.period;
        return a.start_time < b.start_time;
    });
    return out;
}

StudentSnapshot load_snapshot(db::Database& db, std::int64_t student_rk_id, Time now) {
    StudentSnapshot snap;
    if (auto rows = db.query(snapshot_sql(), {student_rk_id}))
        add_class_rows(snap, rows->rows);
    else
        snap.read_failed = true;
    add_exams(snap, db, student_rk_id, now);
    return snap;
}

SnapshotAndToday load_snapshot_and_today(db::Database& db, std::int64_t student_rk_id,
                                         const std::string& date, Time now) {
    SnapshotAndToday out;
    auto rows = db.query(snapshot_and_today_sql(),
                         {student_rk_id, date, student_rk_id, date, student_rk_id});
    if (rows) {
        std::vector<std::vector<db::Value>> class_rows;
        for (auto& r : rows->rows) {
            const std::int64_t kind = db::as_int(r[12]);
            if (kind == 0) {
                class_rows.push_back(std::move(r));
                continue;
            }
            TodayRow t;
            t.kind = kind == 1 ? TodayRow::presence : TodayRow::attendance;
            t.class_rk_id = db::as_int(r[0]);
            t.id = db::as_uint(r[5]);
            t.period = db::as_int(r[7]);
            t.online_seconds = db::as_int(r[13]);
            t.offline_seconds = db::as_int(r[14]);
            t.status = db::as_int(r[15]);
            t.label = db::as_string(r[16]);
            out.today.push_back(std::move(t));
        }
        add_class_rows(out.snapshot, class_rows);
    } else {
        out.snapshot.read_failed = true;
    }
    add_exams(out.snapshot, db, student_rk_id, now);
    return out;
}

}  // namespace tavrin::agent
