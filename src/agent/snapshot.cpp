/*
 * Builds in-memory snapshots of students' memberships, active slots, class lists and exam rooms,
 * and answers small lookups on them. load_snapshots makes an empty entry per student, fills it
 * through add_memberships from one joined read, then attaches the exams from a second;
 * load_snapshot takes the same path for one student. The reads fail independently: either failure
 * marks the whole batch with read_failed, while what the other read brought stays. find_class and
 * slots_of search only what was loaded.
 */
#include "agent/snapshot.hpp"

#include <algorithm>
#include <utility>

#include "attendance/rules.hpp"
#include "attendance/timetable.hpp"
#include "db/in_list.hpp"

namespace tavrin::agent {

using models::ClassSchedule;

namespace {

// The student comes first, so that the rows of several students can be told
// apart.
const db::InListStatements& snapshot_statements() {
    static const db::InListStatements statements(kMaxSnapshots, [](std::size_t n) {
        return "SELECT cs.student_rk_id, cs.class_rk_id, c.name, c.class_code, "
               "a.class_rk_id IS NOT NULL, a.keywords, s.id, s.day_of_week, s.period, "
               "s.start_time, s.end_time, s.course_id, s.course_name "
               "FROM class_students cs LEFT JOIN classes c ON c.rk_id = cs.class_rk_id "
               "LEFT JOIN class_allowed_apps a ON a.class_rk_id = cs.class_rk_id "
               "LEFT JOIN class_schedules s ON s.class_rk_id = cs.class_rk_id AND s.is_active = "
               "TRUE WHERE cs.student_rk_id IN (" +
               db::repeated("?", n) + ")";
    });
    return statements;
}

// Indexes here are one lower than in the SELECT, as the student column is gone: s.id, seventh
// there, is r[5].
void add_memberships(StudentSnapshot& snap, std::vector<std::vector<db::Value>>& rows) {
    // Brings the rows of a class together, which the comparison with classes.back() relies on: a
    // class with three slots comes as three rows but must give one ClassInfo.
    attendance::sort_by_class_then_slot(rows, 5);
    for (auto& r : rows) {
        std::int64_t class_rk_id = db::as_int(r[0]);
        if (snap.classes.empty() || snap.classes.back().rk_id != class_rk_id) {
            ClassInfo info{class_rk_id, db::as_string(r[1]), db::as_string(r[2]), {}};
            if (db::as_int(r[3]) != 0) info.keywords = db::as_string(r[4]);
            snap.classes.push_back(std::move(info));
            snap.timetable.classes.push_back(class_rk_id);
        }
        // A class without an active slot still comes as one row, with null slot columns, because
        // is_active is tested in the join and not in WHERE. It stays listed, with no slot.
        if (db::is_null(r[5])) continue;
        snap.timetable.active_slots.push_back(attendance::active_slot_from_row(r, 5, class_rk_id));
    }
}

}  // namespace

// The pointer leads into `classes`, so it lasts only while the snapshot lives and that vector is
// unchanged.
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

std::unordered_map<std::int64_t, StudentSnapshot> load_snapshots(
    db::Database& db, const std::vector<std::int64_t>& students, Time now) {
    std::unordered_map<std::int64_t, StudentSnapshot> out;
    // A student without any rows still gets an entry, and a repeated id gets just one.
    for (auto s : students) out[s];
    if (students.empty()) return out;
    // Memberships, classes, lists and slots, in one round trip.
    if (auto rows = snapshot_statements().read_grouped(db, students)) {
        for (auto& [student, list] : *rows) add_memberships(out[student], list);
    } else {
        for (auto& [student, snap] : out) snap.read_failed = true;
    }
    if (auto exams = exams::read_exam_candidates(db, students, now)) {
        for (auto& [student, list] : *exams) out[student].exams = std::move(list);
    } else {
        for (auto& [student, snap] : out) snap.read_failed = true;
    }
    return out;
}

StudentSnapshot load_snapshot(db::Database& db, std::int64_t student_rk_id, Time now) {
    return std::move(load_snapshots(db, {student_rk_id}, now)[student_rk_id]);
}

}  // namespace tavrin::agent
