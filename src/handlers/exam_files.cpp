/*
 * Serves exam files and carries the pieces that exam handlers share. A file goes out inline, as a
 * download, or as a JSON object with the content in base-64, which is streamed through a temporary
 * file so the whole document never sits in memory. The responses name a path instead of holding
 * bytes, so the file must still exist when the response is sent. The last functions link exam code
 * to the hub, for pushes and for online checks.
 */
#include "handlers/exam_files.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>

#include "auth/base64.hpp"
#include "core/temp_file.hpp"
#include "exams/layout.hpp"
#include "http/disposition.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
namespace fs = std::filesystem;

// Parsing is put off until the loader is called. It holds the request by reference, so it must be
// called while that request is alive.
exams::FormLoader form_of(const http::Request& req) {
    return [&req]() -> Result<exams::MultipartForm> {
        auto type = req.header("Content-Type");
        if (req.body_file) return exams::MultipartForm::parse_file(*req.body_file, type);
        return exams::MultipartForm::parse_bytes(req.body, type);
    };
}

namespace {

// Opening the file catches one that exists but may not be read. The error_code overload reports a
// failed status check as false instead of throwing.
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
    // The type follows the display name, not the path on disk.
    r.content_type = exams::examViewMimeType(name);
    r.file = file;
    r.set_header("Content-Disposition",
                 http::content_disposition("inline", exams::go_quote(name), name));
    return r;
}

http::Response sendExamFileAttachment(const fs::path& file, std::string_view name) {
    // The error handler's plain answer for a file that is not there.
    if (!readable(file)) return http::plain(404, "Not Found");
    http::Response r;
    r.content_type = std::string(http::mime_type(fs::path(std::string(name))));
    r.file = file;
    r.set_header(
        "Content-Disposition",
        http::content_disposition("attachment", "\"" + exams::query_escape(name) + "\"", name));
    return r;
}

// Returns nothing when the source cannot be read, leaving that answer to the caller; trouble with
// the temporary file is answered here as a 500.
std::optional<http::Response> encodeExamFileViewPayload(const fs::path& file, std::string name,
                                                        std::string title) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // Must precede the type lookup, which works from the name.
    if (name.empty()) name = file.filename().string();
    auto mime = exams::examViewMimeType(name);
    // The object as the JSON writer spells it, with `data` last: the text
    // up to its opening quote, then the base-64, then the closing quote and
    // brace. Base-64 needs no escaping.
    std::string head = json::serialize(json::object{{"title", std::move(title)},
                                                    {"fileName", std::move(name)},
                                                    {"mime", std::move(mime)},
                                                    {"data", ""}});
    // The text ends in "data":""} and loses its last two characters, leaving "data":" open for the
    // content.
    head.resize(head.size() - 2);

    auto temp = TempFile::create("exam-view");
    if (!temp) return http::error(500, temp.error().message);
    const fs::path out_path = (*temp)->path();
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << head;
    // A multiple of three, so only the last chunk carries padding.
    std::string chunk(3 * 64 * 1024, '\0');
    // A short last read sets the fail state yet still delivers bytes, so gcount is written before
    // the state is tested. A 200000-byte file gives 196608 bytes, then 3392, and the loop ends.
    while (out) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        auto n = static_cast<std::size_t>(in.gcount());
        if (n > 0) out << auth::base64_encode(std::string_view(chunk.data(), n));
        if (in.bad()) return std::nullopt;
        if (!in) break;
    }
    out << "\"}";
    // Closing flushes the buffer, so a late write error shows in the check below.
    out.close();
    if (!out) return http::error(500, "Không ghi được file tạm");
    http::Response r;
    r.content_type = "application/json";
    r.file = out_path;
    // The callback owns the temporary file, keeping it on disk until the response has gone out.
    r.after_send = [keep = std::move(*temp)]() mutable { keep.reset(); };
    return r;
}

json::object paper_sent_json(const exams::PaperSent& sent) {
    return {{"examRoomId", sent.exam_room_id},
            {"examName", sent.exam_name},
            {"paperId", sent.paper_id},
            {"paperTitle", sent.paper_title},
            {"paperSentAt", exams::paper_sent_at_text(sent.sent_at)}};
}

exams::PushFn exam_push(Services& s) {
    // Called with one student at a time; the JSON is built anew for each push.
    return [&s](std::int64_t student, const exams::PaperSent& sent) {
        s.hub.PushExamToStudent(student, paper_sent_json(sent));
    };
}

bool student_online(Services& s, std::int64_t student) {
    return s.hub.IsStudentOnline(student);
}

}  // namespace tavrin::handlers
