#include "handlers/exam_submissions.hpp"

#include "db/record.hpp"
#include "exams/bundle.hpp"
#include "exams/rooms.hpp"
#include "exams/submissions.hpp"
#include "handlers/common.hpp"
#include "handlers/exam_files.hpp"

namespace tavrin::handlers {

namespace fs = std::filesystem;

http::Handler ListExamSubmissionsHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        return http::data(exams::listSubmissions(s.db, *id));
    };
}

http::Handler DownloadExamSubmissionHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto sub_id = parse_id(req.param("subId"));
        if (!sub_id) return http::error(400, "Invalid subId");
        auto sub = db::first<models::ExamSubmission>(s.db, "id = ?", {*sub_id});
        if (!sub || !*sub) return http::error(404, "Không tìm thấy");
        return sendExamFileAttachment((*sub)->file_path, (*sub)->file_name);
    };
}

http::Handler DownloadAllExamSubmissionsHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        auto room = exams::loadRoom(s.db, *id);
        if (!room) return http::error(404, "Không tìm thấy phòng thi");
        auto rows = exams::loadExamSubmissionRows(s.db, *id);
        if (!rows) return http::error(500, rows.error().message);
        if (rows->empty()) return http::error(400, "Chưa có bài nộp");
        auto bundle = exams::buildExamSubmissionsBundle(*room, *rows);
        if (!bundle) return http::error(500, bundle.error().message);
        fs::path dir = bundle->dir;
        auto remove_dir = [dir] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        };
        std::error_code ec;
        if (!fs::is_regular_file(bundle->archive, ec)) {
            remove_dir();
            return http::error(500, "Không đọc được file zip gộp");
        }
        // Streamed from disk; the directory goes once the answer is written.
        http::Response r;
        r.content_type = "application/zip";
        r.file = bundle->archive;
        r.set_header("Content-Disposition",
                     "attachment; filename=\"" + exams::bundleFileName(*room) + "\"");
        r.after_send = remove_dir;
        return r;
    };
}

}  // namespace tavrin::handlers
