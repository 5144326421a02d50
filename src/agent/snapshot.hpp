// What the agent paths need to know about a student besides presence: the
// memberships and switched-on slots, each class's name and allowed
// applications, and the published exam rooms that have not ended. It
// changes only when staff edit timetables, lists, rooms or memberships, so
// it may be kept in memory (see PolicyCache).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "attendance/timetable.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "exams/active_exam.hpp"

namespace tavrin::agent {

struct ClassInfo {
    std::int64_t rk_id = 0;
    std::string name, class_code;  // empty without a classes row
    // The class_allowed_apps text; absent without a row.
    std::optional<std::string> keywords;
};

struct StudentSnapshot {
    attendance::StudentTimetable timetable;
    std::vector<ClassInfo> classes;  // in the order of timetable.classes
    std::vector<exams::ActiveExamInfo> exams;
    // A read of it failed (the database answered an error, not "no row"):
    // what failed reads as nothing, so the snapshot may be missing a class
    // or an exam and must never be kept.
    bool read_failed = false;

    const ClassInfo* find_class(std::int64_t rk_id) const;
    // Active slots of one class on one day, by period and start time.
    std::vector<models::ClassSchedule> slots_of(std::int64_t class_rk_id, int day) const;
};

// Two round trips: memberships with classes, lists and slots; exam rooms.
StudentSnapshot load_snapshot(db::Database& db, std::int64_t student_rk_id, Time now);

// The same for several students (at most kMaxSnapshots) in the same two
// round trips: one entry per student asked for.
inline constexpr std::size_t kMaxSnapshots = exams::kMaxCandidateStudents;
std::unordered_map<std::int64_t, StudentSnapshot> load_snapshots(
    db::Database& db, const std::vector<std::int64_t>& students, Time now);

}  // namespace tavrin::agent
