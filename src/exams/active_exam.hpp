// Which exam room, if any, is live for a student at an instant: published
// ("ready") with the instant inside its window, both ends included. When
// several are live, the one that started last wins, then the enrolment with
// the smaller id.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "models/exams.hpp"

namespace tavrin::exams {

struct ActiveExamInfo {
    models::ExamRoom Room;
    models::ExamRoomStudent Enrollment;
    // Absent when no paper is assigned or the assigned paper is gone.
    std::optional<models::ExamPaper> Paper;
};

// Never fails: a failed read gives none. Room, enrolment and paper come back
// in one round trip.
std::optional<ActiveExamInfo> FindActiveExamForStudent(db::Database& db, std::int64_t student_rk_id,
                                                       Time now = tavrin::now());

// The student's published rooms that have not ended by `now`, latest start
// first (then the smaller enrolment id): enough to answer the lookup for
// `now` or any later instant until the rooms change.
Result<std::vector<ActiveExamInfo>> read_exam_candidates(db::Database& db,
                                                         std::int64_t student_rk_id, Time now);
// The same for several students (at most kMaxCandidateStudents) in one
// round trip; a student without rooms has no entry.
inline constexpr std::size_t kMaxCandidateStudents = 128;
Result<std::unordered_map<std::int64_t, std::vector<ActiveExamInfo>>> read_exam_candidates(
    db::Database& db, const std::vector<std::int64_t>& students, Time now);
// The same, empty on failure.
std::vector<ActiveExamInfo> load_exam_candidates(db::Database& db, std::int64_t student_rk_id,
                                                 Time now);
// The live room among the candidates at `now`.
std::optional<ActiveExamInfo> pick_active(const std::vector<ActiveExamInfo>& candidates, Time now);

// Whether the student handed in anything for the room.
bool has_submission(db::Database& db, std::uint64_t exam_room_id, std::int64_t student_rk_id);

}  // namespace tavrin::exams
