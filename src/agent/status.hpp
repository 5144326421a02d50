// The agent's main poll: the class and slot in progress, what to show and
// enforce, today's presence and attendance per slot, and the exam when one
// is live. The exam state overrides the class state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/policy_cache.hpp"
#include "agent/snapshot.hpp"
#include "agent/today.hpp"
#include "core/time.hpp"
#include "db/database.hpp"

namespace tavrin::agent {

struct ShiftItem {
    std::int64_t period = 0;
    std::string course_name, start_time, end_time;
    bool active_now = false;
    std::int64_t online_seconds = 0, offline_seconds = 0;
    std::int64_t attendance_status = -1;
    std::string attendance_label;
};

struct ExamState {
    exams::ActiveExamInfo info;
    bool submitted = false;
};

struct StudentStatus {
    std::string session_date;
    std::string monitor_mode, monitor_label;
    std::int64_t class_rk_id = 0;
    std::string class_name, class_code;
    std::int64_t current_period = 0;
    std::string current_course_name, current_shift_start, current_shift_end;
    bool in_schedule_now = false;
    bool blocker_active = false;
    std::string allowed_keywords;
    std::vector<ShiftItem> shifts;
    std::optional<ExamState> exam;
};

// The class the status is about: the resolved class, or none.
std::int64_t status_class(const StudentSnapshot& snap, Time now);

// The answer from what was read; `exam` is the live room (with whether the
// student handed in), when there is one.
StudentStatus build_status(const StudentSnapshot& snap, const TodayRecords& today,
                           std::optional<ExamState> exam, Time now);

// The answer from memory alone: nothing when the cache is off, when the
// student's snapshot or today's records are not kept, or when an exam is
// live (whether the student handed in is read each time).
std::optional<StudentStatus> kept_status(PolicyCache& cache, std::int64_t student_rk_id, Time now);

// Reads what the answer needs (failures read as nothing) and builds it;
// with the cache on, what is kept is not read again.
StudentStatus read_status(db::Database& db, PolicyCache& cache, std::int64_t student_rk_id,
                          Time now);

// Several polls (at most kMaxSnapshots) answered from one read of each kind
// rather than one per poll: each answer is the one read_status gives, from
// data read after its poll came (or kept, with the cache on).
struct StatusPoll {
    std::int64_t student_rk_id = 0;
    Time now;
};
std::vector<StudentStatus> read_statuses(db::Database& db, PolicyCache& cache,
                                         const std::vector<StatusPoll>& polls);

}  // namespace tavrin::agent
