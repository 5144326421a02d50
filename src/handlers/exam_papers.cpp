/*
 * Answers staff requests on an exam room's papers and their resource files: it reads ids from the
 * path, calls the exams functions for the work, and turns the result into HTTP. Uploads and
 * deletion get back either a value or a Refused, whose reason picks the status and text, with 500
 * and the refusal's detail for reasons a handler does not list. Previews and downloads find the
 * database row first and then the file on disk, so a row whose file is gone has its own 404 text.
 * The handlers keep a reference to Services, which must outlive them.
 */
#include "handlers/exam_papers.hpp"

#include <boost/json/array.hpp>

#include <variant>

#include "db/record.hpp"
#include "exams/layout.hpp"
#include "exams/papers.hpp"
#include "handlers/common.hpp"
#include "handlers/exam_files.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
namespace fs = std::filesystem;
using exams::Refusal;
using exams::Refused;

namespace {

// Either parameter asks for display, and only the exact value "1" counts: ?view=1 and ?inline=1
// do, ?view=true does not.
bool inline_mode(const http::Request& req) {
    return req.query_value("view") == "1" || req.query_value("inline") == "1";
}

}  // namespace

http::Handler UploadExamPaperHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        // form_of hands over a loader and not a parsed form, so upload_paper chooses when the
        // spooled body is parsed.
        auto o = exams::upload_paper(s.db, *id, form_of(req));
        if (auto* r = std::get_if<Refused>(&o)) {
            switch (r->reason) {
                case Refusal::room_not_found:
                    return http::error(404, "Không tìm thấy");
                case Refusal::papers_frozen:
                    return http::error(403,
                                       "Không thể thêm gói đề khi đề đã được gửi cho sinh viên "
                                       "hoặc phòng thi đã kết thúc");
                case Refusal::unreadable_form:
                    return http::error(400, "Không đọc được dữ liệu upload — kiểm tra file PDF");
                case Refusal::missing_pdf:
                    return http::error(400, "Thiếu file PDF trong gói đề (field: pdf)");
                case Refusal::not_pdf:
                    return http::error(400, "File đề chính phải là PDF");
                case Refusal::directory_failed:
                    return http::error(500, "Không tạo được thư mục lưu file");
                case Refusal::pdf_save_failed:
                    return http::error(500, "Lưu file PDF thất bại");
                default:
                    return http::error(500, r->detail);
            }
        }
        auto& up = std::get<exams::UploadedPaper>(o);
        auto out = db::to_json(up.paper);
        // Null and an empty list are kept apart: unset resources give null, while a set but empty
        // list goes through the loop and gives [].
        if (!up.resources) {
            out["resources"] = nullptr;
        } else {
            json::array res;
            for (auto& r : *up.resources) res.push_back(db::to_json(r));
            out["resources"] = std::move(res);
        }
        return http::json(201, out);
    };
}

http::Handler UploadExamPaperResourceHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        auto paper = parse_id(req.param("paperId"));
        if (!paper) return http::error(400, "Invalid paperId");
        auto o = exams::upload_resources(s.db, *id, *paper, form_of(req));
        if (auto* r = std::get_if<Refused>(&o)) {
            switch (r->reason) {
                case Refusal::room_not_found:
                    return http::error(404, "Không tìm thấy phòng");
                case Refusal::papers_frozen:
                    return http::error(403,
                                       "Không thể thêm tài nguyên khi đề đã được gửi cho sinh viên "
                                       "hoặc phòng thi đã kết thúc");
                case Refusal::paper_not_found:
                    return http::error(404, "Không tìm thấy gói đề");
                case Refusal::missing_resources:
                    return http::error(400, "Thiếu file tài nguyên");
                case Refusal::resources_save_failed:
                    return http::error(500, "Lưu tài nguyên thất bại");
                default:
                    return http::error(500, r->detail);
            }
        }
        auto& saved = std::get<std::vector<models::ExamPaperResource>>(o);
        // The shape depends on the count: one saved file answers the bare resource object, three
        // answer an object whose data array has three entries. Clients have to handle both.
        if (saved.size() == 1) return http::json(201, db::to_json(saved.front()));
        json::array list;
        for (auto& r : saved) list.push_back(db::to_json(r));
        return http::json(201, json::object{{"data", std::move(list)}});
    };
}

http::Handler DeleteExamPaperHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        auto paper = parse_id(req.param("paperId"));
        if (!id || !paper) return http::error(400, "Invalid id");
        auto o = exams::delete_paper(s.db, *id, *paper, s.policy_changed);
        if (auto* r = std::get_if<Refused>(&o)) {
            switch (r->reason) {
                case Refusal::room_not_found:
                    return http::error(404, "Không tìm thấy");
                case Refusal::papers_frozen:
                    return http::error(403,
                                       "Không thể xóa gói đề khi đề đã được gửi cho sinh viên hoặc "
                                       "phòng thi đã kết thúc");
                default:
                    return http::error(500, r->detail);
            }
        }
        return http::ok();
    };
}

namespace {

// The paper named by the path's :id and :paperId, or the answer that
// refuses the request (400 for a malformed id, 404 for no such paper).
std::variant<models::ExamPaper, http::Response> located_paper(Services& s,
                                                              const http::Request& req) {
    auto id = parse_id(req.param("id"));
    if (!id) return http::error(400, "Invalid id");
    auto paper_id = parse_id(req.param("paperId"));
    if (!paper_id) return http::error(400, "Invalid paperId");
    // The lookup takes both ids, so the paper is sought within the room named by the path and not
    // by its own number alone.
    auto paper = exams::find_paper(s.db, *id, *paper_id);
    if (!paper) return http::error(404, "Không tìm thấy gói đề");
    return std::move(*paper);
}

}  // namespace

http::Handler ViewStaffExamPaperHandler(Services& s) {
    return [&s](http::Request& req) {
        auto located = located_paper(s, req);
        if (auto* refused = std::get_if<http::Response>(&located)) return std::move(*refused);
        auto* paper = &std::get<models::ExamPaper>(located);
        // The browser gets the fixed name de-thi.pdf and the stored title. An empty result means
        // the file could not be read, which is a 404 although the row was found.
        auto payload = encodeExamFileViewPayload(paper->pdf_path, "de-thi.pdf", paper->title);
        if (!payload) return http::error(404, "File PDF đề không tồn tại trên server");
        return std::move(*payload);
    };
}

http::Handler ViewStaffExamPaperResourceHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        auto paper_id = parse_id(req.param("paperId"));
        if (!paper_id) return http::error(400, "Invalid paperId");
        auto res_id = parse_id(req.param("resId"));
        if (!res_id) return http::error(400, "Invalid resId");
        // find_resource below takes only the paper and resource ids, so this lookup is what ties
        // the paper to the room in the path. Without it, any room id would do for reading a
        // paper's resource.
        if (!exams::find_paper(s.db, *id, *paper_id))
            return http::error(404, "Không tìm thấy gói đề");
        auto res = exams::find_resource(s.db, *paper_id, *res_id);
        if (!res) return http::error(404, "File tài nguyên không tồn tại");
        auto payload = encodeExamFileViewPayload(res->file_path, res->file_name, res->file_name);
        if (!payload) return http::error(404, "File tài nguyên không tồn tại trên server");
        return std::move(*payload);
    };
}

http::Handler DownloadStaffExamPaperFileHandler(Services& s) {
    return [&s](http::Request& req) {
        auto located = located_paper(s, req);
        if (auto* refused = std::get_if<http::Response>(&located)) return std::move(*refused);
        auto* paper = &std::get<models::ExamPaper>(located);
        bool show = inline_mode(req);
        std::string_view kind = req.query_value("kind");
        // No kind means the paper's own PDF; every value other than "pdf" falls through to the
        // resource lookup by fileId below.
        if (kind.empty()) kind = "pdf";
        std::error_code ec;
        if (kind == "pdf") {
            // With an error_code, exists returns false instead of throwing when the path cannot be
            // examined, so that case gets the same 404 as a missing file.
            if (!fs::exists(paper->pdf_path, ec))
                return http::error(404, "File PDF đề không tồn tại trên server");
            std::string name = fs::path(paper->pdf_path).filename().string();
            // filename() is empty for an empty path or one that ends in a slash, and "." for one
            // that ends in "/.", so a fixed name steps in. A path such as papers/7/de.pdf keeps
            // de.pdf.
            if (name.empty() || name == ".") name = "de-thi.pdf";
            return show ? sendExamFileInline(paper->pdf_path, name)
                        : sendExamFileAttachment(paper->pdf_path, name);
        }
        // A missing or malformed fileId becomes 0 and still goes to the lookup, so the lookup
        // decides the answer and there is no 400.
        auto file_id = parse_id(req.query_value("fileId")).value_or(0);
        auto res = exams::find_resource(s.db, paper->id, file_id);
        if (!res) return http::error(404, "File tài nguyên không tồn tại");
        if (!fs::exists(res->file_path, ec))
            return http::error(404, "File tài nguyên không tồn tại trên server");
        // Asking for display is not enough for a resource: its name must also pass
        // examFileCanViewInline, otherwise the request is answered as a download. The PDF above
        // has no such test.
        if (show && exams::examFileCanViewInline(res->file_name))
            return sendExamFileInline(res->file_path, res->file_name);
        return sendExamFileAttachment(res->file_path, res->file_name);
    };
}

}  // namespace tavrin::handlers
