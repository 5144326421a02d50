/*
 * Gives staff the work handed in for a room: as a JSON list, as one stored file, or as a single
 * zip. The zip is built in a directory of its own while a bundle slot is held, and the response
 * then streams the archive from disk. Once the build has succeeded, every way out must see to the
 * removal of that directory, either at once or through after_send.
 */
#include "handlers/exam_submissions.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "db/record.hpp"
#include "exams/bundle.hpp"
#include "exams/rooms.hpp"
#include "exams/submissions.hpp"
#include "handlers/common.hpp"
#include "handlers/exam_files.hpp"
#include "http/disposition.hpp"

namespace tavrin::handlers {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
// A bundle takes seconds to build, so a client turned away tries again soon.
constexpr int kBundleRetryAfterSeconds = 5;
}  // namespace

http::Handler ListExamSubmissionsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        json::array out;
        for (auto& r : exams::list_submissions(s.db, *id)) {
            auto o = db::to_json(r.sub);
            o["fullName"] = r.full_name;
            o["studentCode"] = r.student_code;
            out.push_back(std::move(o));
        }
        return http::data(std::move(out));
    };
}

http::Handler DownloadExamSubmissionHandler(Services& s) {
    return [&s](http::Request& req) {
        auto sub_id = parse_id(req.param("subId"));
        if (!sub_id) return http::error(400, "Invalid subId");
        auto sub = db::first<models::ExamSubmission>(s.db, "id = ?", {*sub_id});
        // The outer test catches a failed query and the inner one a query that matched no row;
        // both answer 404.
        if (!sub || !*sub) return http::error(404, "Không tìm thấy");
        return sendExamFileAttachment((*sub)->file_path, (*sub)->file_name);
    };
}

http::Handler DownloadAllExamSubmissionsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        auto room = exams::load_room(s.db, *id);
        if (!room) return http::error(404, "Không tìm thấy phòng thi");
        auto rows = exams::loadExamSubmissionRows(s.db, *id);
        if (!rows) return http::error(500, rows.error().message);
        // Tested before a slot is asked for, so a room with no submissions never uses one up.
        if (rows->empty()) return http::error(400, "Chưa có bài nộp");
        // Held while the archive is built; sending it needs no slot.
        auto slot = exams::BundleSlot::take();
        if (!slot) {
            auto busy = http::error(
                503, "Máy chủ đang tạo quá nhiều file zip gộp — vui lòng thử lại sau ít phút");
            busy.set_header("Retry-After", std::to_string(kBundleRetryAfterSeconds));
            return busy;
        }
        auto bundle = exams::buildExamSubmissionsBundle(*room, *rows);
        if (!bundle) return http::error(500, bundle.error().message);
        fs::path dir = bundle->dir;
        // Holds its own copy of the path, because it can run after this handler has returned and
        // bundle is gone. The error_code keeps a failed removal from throwing, and the error is
        // dropped.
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
        auto name = exams::bundle_file_name(*room);
        r.set_header("Content-Disposition",
                     http::content_disposition("attachment", "\"" + name + "\"", name));
        // Removing the directory any earlier would take the archive away before it was streamed,
        // as r.file only names it.
        r.after_send = remove_dir;
        return r;
    };
}

}  // namespace tavrin::handlers
