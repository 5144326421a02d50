#include "handlers/exam_files.hpp"

#include <boost/json/array.hpp>

#include <fstream>
#include <sstream>

#include "auth/base64.hpp"
#include "exams/layout.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
namespace fs = std::filesystem;

http::Response refusal(const exams::Refusal& r) {
    if (r.issues.empty()) return http::error(r.status, r.message);
    json::array issues;
    for (auto& i : r.issues) issues.emplace_back(i);
    return http::json(r.status, json::object{{"error", r.message}, {"issues", std::move(issues)}});
}

exams::FormLoader formOf(const http::Request& req) {
    return [&req]() -> Result<exams::MultipartForm> {
        auto type = req.header("Content-Type");
        if (req.body_file) return exams::MultipartForm::parse_file(*req.body_file, type);
        return exams::MultipartForm::parse_bytes(req.body, type);
    };
}

namespace {

bool readable(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    return in.good();
}

}  // namespace

http::Response sendExamFileInline(const fs::path& file, std::string_view name) {
    if (!readable(file)) return http::error(404, "Không đọc được file");
    http::Response r;
    r.content_type = exams::examViewMimeType(name);
    r.file = file;
    r.set_header("Content-Disposition", "inline; filename=" + exams::go_quote(name));
    return r;
}

http::Response sendExamFileAttachment(const fs::path& file, std::string_view name) {
    // The error handler's plain answer for a file that is not there.
    if (!readable(file)) return http::plain(404, "Not Found");
    http::Response r;
    r.content_type = std::string(http::mime_type(fs::path(std::string(name))));
    r.file = file;
    r.set_header("Content-Disposition",
                 "attachment; filename=\"" + exams::query_escape(name) + "\"");
    return r;
}

std::optional<json::object> encodeExamFileViewPayload(const fs::path& file, std::string name,
                                                      std::string title) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    if (name.empty()) name = file.filename().string();
    auto mime = exams::examViewMimeType(name);
    return json::object{{"title", std::move(title)},
                        {"fileName", std::move(name)},
                        {"mime", std::move(mime)},
                        {"data", auth::base64_encode(buf.str())}};
}

exams::PushFn examPush(app::Services& s) {
    return [&s](std::int64_t student, const json::object& payload) {
        s.hub.PushExamToStudent(student, payload);
    };
}

bool studentOnline(app::Services& s, std::int64_t student) {
    return s.hub.IsStudentOnline(student);
}

void examsChanged(app::Services& s) {
    s.agent_cache.invalidate();
}

}  // namespace tavrin::handlers
