#include "exams/submissions.hpp"

#include "db/record.hpp"
#include "exams/layout.hpp"

namespace tavrin::exams {

namespace json = boost::json;
using models::ExamSubmission;

Result<std::string> storeSubmission(db::Database& db, std::uint64_t room_id,
                                    std::int64_t student_rk_id, const MultipartForm& form,
                                    const FormPart& part) {
    fs::path dir = submissionDir(room_id, student_rk_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string name = submissionFileName(now(), student_rk_id);
    fs::path dest = dir / name;
    if (auto st = form.save(part, dest); !st) return st.error();
    // The enrolment row is locked while the old rows go and the new one
    // comes, so two submissions of one student leave one row.
    (void)db.transaction([&](db::Connection& c) -> Result<bool> {
        (void)c.query(
            "SELECT id FROM exam_room_students WHERE exam_room_id = ? AND student_rk_id = ? FOR "
            "UPDATE",
            {room_id, student_rk_id});
        auto del =
            c.exec("DELETE FROM exam_submissions WHERE exam_room_id = ? AND student_rk_id = ?",
                   {room_id, student_rk_id});
        if (!del) return del.error();
        ExamSubmission row;
        row.exam_room_id = room_id;
        row.student_rk_id = student_rk_id;
        row.file_path = dest.string();
        row.file_name = name;
        if (auto st = db::insert(c, row); !st) return st.error();
        return true;
    });
    return name;
}

namespace {

Result<std::vector<SubmissionRow>> rows_with_names(db::Database& db, std::uint64_t room_id,
                                                   std::string_view order) {
    std::string sql = "SELECT ";
    bool first = true;
    for (auto& c : ExamSubmission::table().columns) {
        sql += first ? "es.`" : ", es.`";
        sql += c.name;
        sql += '`';
        first = false;
    }
    sql +=
        ", s.full_name, s.student_code FROM exam_submissions es LEFT JOIN students s ON s.rk_id = "
        "es.student_rk_id WHERE es.exam_room_id = ? ORDER BY es.created_at ";
    sql += order;
    sql += ", es.id ";
    sql += order;
    auto rows = db.query(sql, {room_id});
    if (!rows) return rows.error();
    std::vector<SubmissionRow> out;
    std::size_t n = ExamSubmission::table().columns.size();
    for (auto& row : rows->rows) {
        SubmissionRow r;
        r.sub = db::from_row<ExamSubmission>(row);
        r.full_name = db::as_string(row[n]);
        r.student_code = db::as_string(row[n + 1]);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

Result<std::vector<SubmissionRow>> loadExamSubmissionRows(db::Database& db, std::uint64_t room_id) {
    return rows_with_names(db, room_id, "asc");
}

json::array listSubmissions(db::Database& db, std::uint64_t room_id) {
    json::array out;
    auto rows = rows_with_names(db, room_id, "desc");
    if (!rows) return out;
    for (auto& r : *rows) {
        auto o = db::to_json(r.sub);
        o["fullName"] = r.full_name;
        o["studentCode"] = r.student_code;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace tavrin::exams
