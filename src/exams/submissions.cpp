#include "exams/submissions.hpp"

#include <unistd.h>

#include <atomic>

#include "core/log.hpp"
#include "db/lock_conflict.hpp"
#include "db/record.hpp"
#include "db/select_list.hpp"
#include "exams/active_exam.hpp"
#include "exams/layout.hpp"

namespace tavrin::exams {

using models::ExamSubmission;

namespace {

// A name beside the stored one that no other writer in this process uses.
fs::path temp_beside(const fs::path& dir, const std::string& name) {
    static std::atomic<std::uint64_t> next{0};
    return dir / ("." + name + "." + std::to_string(::getpid()) + "." +
                  std::to_string(next.fetch_add(1)) + ".part");
}

constexpr std::string_view kLockEnrolment =
    "SELECT id FROM exam_room_students WHERE exam_room_id = ? AND student_rk_id = ? FOR UPDATE";

// Removes a file renamed into place by a save whose commit failed, unless a
// row points to it: a submission in the same second has the same name. The
// enrolment lock orders this against that submission's rename and insert.
void discard_unless_held(db::Database& db, std::uint64_t room_id, std::int64_t student_rk_id,
                         const fs::path& file) {
    auto r = db.transaction([&](db::Connection& c) -> Status {
        if (auto lock = c.query(kLockEnrolment, {room_id, student_rk_id}); !lock)
            return lock.error();
        auto held =
            c.query("SELECT 1 FROM exam_submissions WHERE file_path = ? LIMIT 1", {file.string()});
        if (!held) return held.error();
        if (held->empty()) {
            std::error_code ec;
            fs::remove(file, ec);
        }
        return {};
    });
    // Whether a row points to it cannot be told, so the file stays.
    if (!r)
        log::warn("submission file {} kept after a failed save: {}", file.string(),
                  r.error().message);
}

}  // namespace

Outcome<std::string> submit_work(db::Database& db, std::int64_t student_rk_id, const LazyForm& form,
                                 Time at) {
    auto info = FindActiveExamForStudent(db, student_rk_id, at);
    if (!info) return refuse(Refusal::not_in_exam);
    const auto& f = form();
    const FormPart* file = nullptr;
    if (f) {
        auto files = f->files("submission");
        if (!files.empty()) file = files.front();
    }
    if (!file) return refuse(Refusal::missing_submission);
    return store_submission(db, info->Room.id, student_rk_id, *f, *file, at);
}

Outcome<std::string> store_submission(db::Database& db, std::uint64_t room_id,
                                      std::int64_t student_rk_id, const MultipartForm& form,
                                      const FormPart& part, Time at) {
    fs::path dir = submission_dir(room_id, student_rk_id);
    // A folder that cannot be made fails the save just below.
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string name = submission_file_name(at, student_rk_id);
    fs::path dest = dir / name;
    fs::path temp = temp_beside(dir, name);
    if (auto st = form.save(part, temp); !st)
        return refuse(Refusal::submission_save_failed, st.error().message);
    // The enrolment row is locked while the old rows go, the new one comes
    // and the file takes its place, so two submissions of one student leave
    // one row, and a file under a row's name is never half written. The old
    // rows go by their ids: a delete by (room, student) would lock a range
    // of the student index, and two students handing in at once would then
    // each wait for the other's range (a lock cycle the database breaks by
    // refusing one). A hand-in refused that way all the same runs again.
    bool renamed = false;
    Status r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = db.transaction([&](db::Connection& c) -> Status {
            if (auto lock = c.query(kLockEnrolment, {room_id, student_rk_id}); !lock)
                return lock.error();
            auto old = c.query(
                "SELECT id FROM exam_submissions WHERE exam_room_id = ? AND student_rk_id = ?",
                {room_id, student_rk_id});
            if (!old) return old.error();
            for (auto& row : old->rows) {
                if (auto del = c.exec("DELETE FROM exam_submissions WHERE id = ?", {row[0]}); !del)
                    return del.error();
            }
            ExamSubmission row;
            row.exam_room_id = room_id;
            row.student_rk_id = student_rk_id;
            row.file_path = dest.string();
            row.file_name = name;
            if (auto st = db::insert(c, row); !st) return st.error();
            std::error_code rec;
            fs::rename(temp, dest, rec);
            if (rec) return make_error(rec.message());
            renamed = true;
            return {};
        });
        if (r || renamed || !db::is_lock_conflict(r.error())) break;
    }
    if (!r) {
        if (renamed) {
            discard_unless_held(db, room_id, student_rk_id, dest);
        } else {
            std::error_code rec;
            fs::remove(temp, rec);
        }
        return refuse(Refusal::submission_save_failed, r.error().message);
    }
    return name;
}

namespace {

Result<std::vector<SubmissionRow>> rows_with_names(db::Database& db, std::uint64_t room_id,
                                                   std::string_view order) {
    std::string sql = "SELECT " + db::select_list(ExamSubmission::table(), "es");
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

std::vector<SubmissionRow> list_submissions(db::Database& db, std::uint64_t room_id) {
    // The list's rule: a failed read lists nothing.
    auto rows = rows_with_names(db, room_id, "desc");
    if (!rows) return {};
    return std::move(*rows);
}

}  // namespace tavrin::exams
