// Timetables in the database: which class and period a student is in now,
// the period to show for a class on a date, and the edits staff make.
// Reads never fail: a failed read collapses into the default answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "attendance/rules.hpp"
#include "core/change_hook.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "models/classes.hpp"

namespace tavrin::attendance {

// A student's classes (ascending identifier) and the switched-on slots of
// those classes (ascending class, then slot id), read in one round trip.
struct StudentTimetable {
    std::vector<std::int64_t> classes;
    std::vector<models::ClassSchedule> active_slots;
};
StudentTimetable load_student_timetable(db::Database& db, std::int64_t student_rk_id);
// The timetables of several students in one round trip (at most
// kMaxTimetables per call); a student with no class has an empty one.
inline constexpr std::size_t kMaxTimetables = 256;
Result<std::unordered_map<std::int64_t, StudentTimetable>> load_student_timetables(
    db::Database& db, const std::vector<std::int64_t>& students);

// Orders the rows of a student's classes joined with their slots: class (in
// column 0) ascending, then slot id (in column `slot_column`, absent for a
// class without slots) ascending. Done here rather than by an ORDER BY across
// the join, which costs the database a temporary table on every agent poll.
void sort_by_class_then_slot(std::vector<std::vector<db::Value>>& rows, std::size_t slot_column);

// An active slot of `class_rk_id` from such a row: id, day of week, period,
// start, end, course id and course name in the columns from `slot_column` on.
models::ClassSchedule active_slot_from_row(const std::vector<db::Value>& row,
                                           std::size_t slot_column, std::int64_t class_rk_id);

ActiveClass FindActiveClassAndPeriodForStudent(db::Database& db, std::int64_t student_rk_id,
                                               Time now = tavrin::now());
std::int64_t FindActiveClassForStudent(db::Database& db, std::int64_t student_rk_id,
                                       Time now = tavrin::now());
// A positive period as given; otherwise the lowest switched-on period of the
// date's weekday, or 1.
std::int64_t ResolveSessionPeriodForDate(db::Database& db, std::int64_t class_rk_id,
                                         std::string_view date, std::int64_t period);

// --- Staff edits ---------------------------------------------------------

// All slots of a class, active or not, by day, period and start time.
Result<std::vector<models::ClassSchedule>> class_slots(db::Database& db, std::int64_t class_rk_id);

// A slot as staff send it in a timetable.
struct SlotInput {
    std::int64_t day_of_week = 0;
    std::int64_t period = 0;
    std::string start_time, end_time;
    std::int64_t course_id = 0;
    std::string course_name;
};
enum class SaveFailure { none, clear, insert, commit };
struct SaveOutcome {
    SaveFailure failure = SaveFailure::none;
    std::string detail;
};
// Replaces the class's timetable in one transaction; a failure keeps the old.
SaveOutcome replace_timetable(db::Database& db, std::int64_t class_rk_id,
                              const std::vector<SlotInput>& slots, const ChangeHook& changed);

Status delete_timetable(db::Database& db, std::int64_t class_rk_id, const ChangeHook& changed);

struct TemplateFill {
    std::int64_t created = 0, skipped = 0;
};
// Adds the standard day on Monday to Friday wherever a (day, period) pair
// has no slot yet.
Result<TemplateFill> apply_standard_template(db::Database& db, std::int64_t class_rk_id,
                                             const ChangeHook& changed);

// Students of the class who also belong to another class with a timetable,
// once per (student, other class).
struct Conflict {
    std::int64_t student_rk_id = 0;
    std::string full_name, student_code;
    std::int64_t class_rk_id = 0;
    std::string class_name, class_code;
};
Result<std::vector<Conflict>> schedule_conflicts(db::Database& db, std::int64_t class_rk_id);

// Every class that has a slot, with all its slots (by day and start time)
// and its allowed-applications text.
struct TimetabledClass {
    models::Class klass;
    std::vector<models::ClassSchedule> slots;
    std::string allowed_apps;
};
Result<std::vector<TimetabledClass>> timetabled_classes(db::Database& db);

}  // namespace tavrin::attendance
