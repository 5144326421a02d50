/*
 * Finds the exam rooms open to students and picks the one live at a given instant. One joined
 * query returns enrolment, room and paper side by side; each row is cut back into three records by
 * column counts, grouped by student and sorted. The time-dependent choice is left to pick_active,
 * so a candidate list can be reused for later instants. The read functions pass errors on, while
 * load_exam_candidates and those built on it turn an error into an empty answer.
 */
#include "exams/active_exam.hpp"

#include <algorithm>
#include <string>

#include "db/in_list.hpp"
#include "db/record.hpp"
#include "db/select_list.hpp"

namespace tavrin::exams {

using models::ExamPaper;
using models::ExamRoom;
using models::ExamRoomStudent;

namespace {

// Copies n values starting at `from`, so that from_row sees just the columns of one record. The
// range must lie inside the row.
template <class R>
R slice(const std::vector<db::Value>& row, std::size_t from, std::size_t n) {
    std::vector<db::Value> part(row.begin() + static_cast<std::ptrdiff_t>(from),
                                row.begin() + static_cast<std::ptrdiff_t>(from + n));
    return db::from_row<R>(part);
}

// Built once, on first use, and shared by later calls. The select order, enrolment then room then
// paper, is what the offsets in read_exam_candidates rely on.
const db::InListStatements& active_exam_statements() {
    static const db::InListStatements statements(kMaxCandidateStudents, [](std::size_t n) {
        return "SELECT " + db::select_list(ExamRoomStudent::table(), "ers") + ", " +
               db::select_list(ExamRoom::table(), "er") + ", " +
               db::select_list(ExamPaper::table(), "p") +
               " FROM exam_room_students AS ers JOIN exam_rooms er ON er.id = ers.exam_room_id "
               "LEFT JOIN exam_papers p ON p.id = ers.assigned_paper_id "
               "WHERE ers.student_rk_id IN (" +
               db::repeated("?", n) + ") AND er.status = ? AND er.end_time >= ?";
    });
    return statements;
}

}  // namespace

Result<std::unordered_map<std::int64_t, std::vector<ActiveExamInfo>>> read_exam_candidates(
    db::Database& db, const std::vector<std::int64_t>& students, Time now) {
    std::unordered_map<std::int64_t, std::vector<ActiveExamInfo>> out;
    if (students.empty()) return out;
    auto [sql, slots] = active_exam_statements().pick(students.size());
    db::Params params;
    // `slots` comes from pick, so the list is filled to the number of placeholders in the chosen
    // statement. Status and time must follow, as they stand after the IN list.
    db::append_padded(params, students, slots);
    params.push_back(std::string("ready"));
    params.push_back(now);
    auto rows = db.query(sql, params);
    if (!rows) return rows.error();
    // These counts are the cut points: with 8 enrolment and 12 room columns, the room starts at 8
    // and the paper at 20.
    const std::size_t ne = ExamRoomStudent::table().columns.size();
    const std::size_t nr = ExamRoom::table().columns.size();
    const std::size_t np = ExamPaper::table().columns.size();
    for (auto& r : rows->rows) {
        ActiveExamInfo info{slice<ExamRoom>(r, ne, nr), slice<ExamRoomStudent>(r, 0, ne), {}};
        // The LEFT JOIN yields NULLs when the assigned paper no longer exists. The paper's first
        // column is tested for that, so it must be one that a stored paper never leaves null.
        if (info.Enrollment.assigned_paper_id && !db::is_null(r[ne + nr]))
            info.Paper = slice<ExamPaper>(r, ne + nr, np);
        out[info.Enrollment.student_rk_id].push_back(std::move(info));
    }
    // Latest start first, then enrolment order. Sorted here: an ORDER BY
    // across the join (with the rooms' text columns) would cost the database
    // an on-disk temporary table on every agent poll.
    for (auto& [student, list] : out)
        std::sort(list.begin(), list.end(), [](const ActiveExamInfo& a, const ActiveExamInfo& b) {
            if (a.Room.start_time != b.Room.start_time)
                return a.Room.start_time > b.Room.start_time;
            return a.Enrollment.id < b.Enrollment.id;
        });
    return out;
}

Result<std::vector<ActiveExamInfo>> read_exam_candidates(db::Database& db,
                                                         std::int64_t student_rk_id, Time now) {
    if (student_rk_id <= 0) return std::vector<ActiveExamInfo>{};
    auto read = read_exam_candidates(db, std::vector<std::int64_t>{student_rk_id}, now);
    if (!read) return read.error();
    // A student without rooms has no entry; operator[] then creates an empty list, which is the
    // right answer.
    return std::move((*read)[student_rk_id]);
}

std::vector<ActiveExamInfo> load_exam_candidates(db::Database& db, std::int64_t student_rk_id,
                                                 Time now) {
    auto read = read_exam_candidates(db, student_rk_id, now);
    if (!read) return {};
    return std::move(*read);
}

// The window is tested again because candidates include rooms that have not started, and `now` may
// be later than the instant of the read.
std::optional<ActiveExamInfo> pick_active(const std::vector<ActiveExamInfo>& candidates, Time now) {
    // Already in precedence order.
    for (auto& c : candidates)
        if (c.Room.status == "ready" && c.Room.start_time <= now && now <= c.Room.end_time)
            return c;
    return std::nullopt;
}

std::optional<ActiveExamInfo> FindActiveExamForStudent(db::Database& db, std::int64_t student_rk_id,
                                                       Time now) {
    if (student_rk_id <= 0) return std::nullopt;
    return pick_active(load_exam_candidates(db, student_rk_id, now), now);
}

// A failed query also gives false, so false does not prove that nothing was handed in.
bool has_submission(db::Database& db, std::uint64_t exam_room_id, std::int64_t student_rk_id) {
    auto rows = db.query(
        "SELECT EXISTS (SELECT 1 FROM exam_submissions WHERE exam_room_id = ? AND "
        "student_rk_id = ?)",
        {exam_room_id, student_rk_id});
    return rows && !rows->empty() && db::as_int(rows->rows[0][0]) != 0;
}

}  // namespace tavrin::exams
