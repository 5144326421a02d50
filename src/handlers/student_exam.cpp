/*
 * Lets a student see the current exam, list and fetch the files of its paper, and hand work in.
 * Each request names the student by studentRkId and looks the exam up afresh; these handlers keep
 * nothing between calls. The two file handlers go through sent_exam, so neither gives out files
 * before the paper has been sent, while the status handler reports an unsent paper as paperSent
 * false. The file list hands out addresses built by download_url, whose query keys are those the
 * download handler reads, so the two must change together.
 */
#include "handlers/student_exam.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "db/record.hpp"
#include "exams/active_exam.hpp"
#include "exams/layout.hpp"
#include "exams/papers.hpp"
#include "exams/submissions.hpp"
#include "handlers/common.hpp"
#include "handlers/exam_files.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStudentRequired = "studentRkId required";

// The live exam whose paper was sent to the student, with that paper.
std::optional<exams::ActiveExamInfo> sent_exam(Services& s, std::int64_t sid) {
    auto info = exams::FindActiveExamForStudent(s.db, sid);
    // Three cases fold into one empty result: no live exam, paper not yet sent, no paper record.
    // Callers may therefore dereference info->Paper without testing it.
    if (!info || !info->Enrollment.paper_sent_at || !info->Paper) return std::nullopt;
    return info;
}

// rest is appended as it stands, so it must begin with an ampersand: sid 7 with
// "&kind=resource&fileId=3" ends in ?studentRkId=7&kind=resource&fileId=3.
std::string download_url(std::int64_t sid, std::string_view rest) {
    return "/api/student/exam/download?studentRkId=" + std::to_string(sid) + std::string(rest);
}

}  // namespace

http::Handler GetStudentExamHandler(Services& s) {
    return [&s](http::Request& req) {
        auto sid = parse_positive_id(req.query_value("studentRkId"));
        if (!sid) return http::error(400, kStudentRequired);
        auto info = exams::FindActiveExamForStudent(s.db, *sid);
        // Having no exam is an ordinary answer, a 200 with active false, not an error.
        if (!info) return http::json(200, json::object{{"active", false}});
        const auto& room = info->Room;
        bool sent = info->Enrollment.paper_sent_at.has_value();
        json::object out{{"active", true},
                         {"examRoomId", room.id},
                         {"examName", room.name},
                         {"startTime", format_rfc3339(room.start_time)},
                         {"endTime", format_rfc3339(room.end_time)},
                         {"quizUrl", room.quiz_url},
                         {"paperSent", sent},
                         {"submitted", exams::has_submission(s.db, room.id, *sid)}};
        if (sent && info->Paper) {
            out["paperId"] = info->Paper->id;
            out["paperTitle"] = info->Paper->title;
        }
        return http::json(200, out);
    };
}

http::Handler GetStudentExamPaperFilesHandler(Services& s) {
    return [&s](http::Request& req) {
        auto sid = parse_positive_id(req.query_value("studentRkId"));
        if (!sid) return http::error(400, kStudentRequired);
        auto info = sent_exam(s, *sid);
        if (!info) return http::error(403, "Chưa có đề được gửi");
        json::array resources;
        auto rows = db::find<models::ExamPaperResource>(s.db, "WHERE exam_paper_id = ? ORDER BY id",
                                                        {info->Paper->id});
        if (rows) {
            for (auto& r : *rows) {
                std::string file = "&kind=resource&fileId=" + std::to_string(r.id);
                resources.push_back(json::object{{"id", r.id},
                                                 {"fileName", r.file_name},
                                                 {"url", download_url(*sid, file + "&view=1")},
                                                 {"downloadUrl", download_url(*sid, file)}});
            }
        }
        return http::json(200, json::object{{"paperTitle", info->Paper->title},
                                            {"pdfUrl", download_url(*sid, "&kind=pdf&view=1")},
                                            {"resources", std::move(resources)}});
    };
}

http::Handler DownloadStudentExamFileHandler(Services& s) {
    return [&s](http::Request& req) {
        auto sid = parse_positive_id(req.query_value("studentRkId"));
        if (!sid) return http::error(400, kStudentRequired);
        auto info = sent_exam(s, *sid);
        if (!info) return http::error(403, "Không có quyền");
        bool show = req.query_value("view") == "1" || req.query_value("inline") == "1";
        std::string_view kind = req.query_value("kind");
        if (kind.empty()) kind = "pdf";
        if (kind == "pdf") {
            // Only the last path component becomes the file name: exams/5/final.pdf is offered as
            // final.pdf.
            std::string name = fs::path(info->Paper->pdf_path).filename().string();
            return show ? sendExamFileInline(info->Paper->pdf_path, name)
                        : sendExamFileAttachment(info->Paper->pdf_path, name);
        }
        // A missing or unreadable fileId becomes 0 and goes through the same lookup, which is also
        // given the id of the paper sent to this student.
        auto file_id = parse_id(req.query_value("fileId")).value_or(0);
        auto res = exams::find_resource(s.db, info->Paper->id, file_id);
        if (!res) return http::error(404, "File không tồn tại");
        // Asking to view is not enough for a resource: a file that cannot be shown inline falls
        // through to the attachment below.
        if (show && exams::examFileCanViewInline(res->file_name))
            return sendExamFileInline(res->file_path, res->file_name);
        return sendExamFileAttachment(res->file_path, res->file_name);
    };
}

http::Handler SubmitStudentExamHandler(Services& s) {
    return [&s](http::Request& req) {
        // The form is read only when the student is named there, or when
        // the file is taken.
        auto load = form_of(req);
        // The outer optional records whether the form was loaded, the Result inside whether that
        // worked. A failure is kept as well, so load runs at most once however often get_form is
        // called.
        std::optional<Result<exams::MultipartForm>> form;
        auto get_form = [&]() -> const Result<exams::MultipartForm>& {
            if (!form) form.emplace(load());
            return *form;
        };
        std::optional<std::int64_t> sid;
        // A studentRkId in the query wins even when it does not parse: the answer is then 400 and
        // the form is not consulted.
        if (req.has_query("studentRkId")) {
            sid = parse_positive_id(req.query_value("studentRkId"));
        } else if (auto& f = get_form()) {
            sid = parse_positive_id(f->value("studentRkId"));
        }
        if (!sid) return http::error(400, kStudentRequired);
        // Passing get_form instead of a form leaves the reading to submit_work; if the form was
        // already parsed above for the id, that result is reused.
        auto o = exams::submit_work(s.db, *sid, get_form);
        if (auto* r = std::get_if<exams::Refused>(&o)) {
            switch (r->reason) {
                case exams::Refusal::not_in_exam:
                    return http::error(403, "Không trong giờ thi");
                case exams::Refusal::missing_submission:
                    return http::error(400, "Thiếu file nộp bài");
                default:
                    return http::error(500, "Lưu bài thất bại");
            }
        }
        return http::json(200, json::object{{"ok", true}, {"fileName", std::get<std::string>(o)}});
    };
}

}  // namespace tavrin::handlers
