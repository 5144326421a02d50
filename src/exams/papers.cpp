#include "exams/papers.hpp"

#include "core/text.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "exams/layout.hpp"
#include "exams/rooms.hpp"
#include "exams/status.hpp"

namespace tavrin::exams {

namespace json = boost::json;
using models::ExamPaper;
using models::ExamPaperResource;

std::vector<ExamPaperResource> saveExamPaperResources(db::Database& db, const MultipartForm& form,
                                                      std::uint64_t room_id, std::uint64_t paper_id,
                                                      const std::vector<const FormPart*>& files) {
    std::vector<ExamPaperResource> out;
    if (files.empty()) return out;
    fs::path dir = paperResourcesDir(room_id, paper_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const FormPart* f : files) {
        auto base = checked_base_name(f->filename.value_or(""));
        if (!base) continue;
        fs::path dest = dir / *base;
        if (!form.save(*f, dest)) continue;
        ExamPaperResource r;
        r.exam_paper_id = paper_id;
        r.file_path = dest.string();
        r.file_name = *base;
        if (db::insert(db, r)) out.push_back(std::move(r));
    }
    return out;
}

Outcome<json::object> uploadPaper(db::Database& db, std::uint64_t room_id,
                                  const FormLoader& load_form) {
    auto room = loadRoom(db, room_id);
    if (!room) return refuse(404, "Không tìm thấy");
    if (!canModifyExamPapers(db, *room))
        return refuse(403,
                      "Không thể thêm gói đề khi đề đã được gửi cho sinh viên hoặc phòng thi đã "
                      "kết thúc");
    auto form = load_form();
    if (!form) return refuse(400, "Không đọc được dữ liệu upload — kiểm tra file PDF");
    auto pdfs = form->files("pdf");
    if (pdfs.empty()) return refuse(400, "Thiếu file PDF trong gói đề (field: pdf)");
    const FormPart& pdf = *pdfs.front();
    const std::string& uploaded = *pdf.filename;
    std::string title(trim_ascii_space(form->value("title")));
    if (title.empty()) {
        auto cut = uploaded.find_last_of("/\\");
        title =
            name_without_extension(cut == std::string::npos ? uploaded : uploaded.substr(cut + 1));
    }
    if (!to_lower_ascii(uploaded).ends_with(".pdf"))
        return refuse(400, "File đề chính phải là PDF");

    auto n = db.query("SELECT COUNT(*) FROM exam_papers WHERE exam_room_id = ?", {room_id});
    ExamPaper paper;
    paper.exam_room_id = room_id;
    paper.title = title.empty() ? "Gói đề" : title;
    paper.sort_order = n && !n->empty() ? db::as_int(n->rows[0][0]) : 0;
    if (auto st = db::insert(db, paper); !st) return refuse(500, st.error().message);

    fs::path dir = paperDir(room_id, paper.id);
    auto undo = [&] {
        std::error_code ec;
        fs::remove_all(dir, ec);
        (void)db.exec("DELETE FROM exam_papers WHERE id = ?", {paper.id});
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        undo();
        return refuse(500, "Không tạo được thư mục lưu file");
    }
    fs::path main = dir / "main.pdf";
    if (!form->save(pdf, main)) {
        undo();
        return refuse(500, "Lưu file PDF thất bại");
    }
    paper.pdf_path = main.string();
    if (auto res = db::update_columns(db, "exam_papers", {{"pdf_path", paper.pdf_path}}, "id = ?",
                                      {paper.id}, false);
        !res) {
        undo();
        return refuse(500, res.error().message);
    }
    auto files = form->files("resources");
    auto o = db::to_json(paper);
    if (files.empty()) {
        o["resources"] = nullptr;
    } else {
        json::array res;
        for (auto& r : saveExamPaperResources(db, *form, room_id, paper.id, files))
            res.push_back(db::to_json(r));
        o["resources"] = std::move(res);
    }
    return o;
}

Outcome<std::vector<ExamPaperResource>> uploadResources(db::Database& db, std::uint64_t room_id,
                                                        std::uint64_t paper_id,
                                                        const FormLoader& load_form) {
    auto room = loadRoom(db, room_id);
    if (!room) return refuse(404, "Không tìm thấy phòng");
    if (!canModifyExamPapers(db, *room))
        return refuse(
            403,
            "Không thể thêm tài nguyên khi đề đã được gửi cho sinh viên hoặc phòng thi đã "
            "kết thúc");
    if (!findPaper(db, room_id, paper_id)) return refuse(404, "Không tìm thấy gói đề");
    auto form = load_form();
    std::vector<const FormPart*> files;
    if (form) {
        files = form->files("resources");
        if (files.empty()) files = form->files("file");
    }
    if (files.empty()) return refuse(400, "Thiếu file tài nguyên");
    auto saved = saveExamPaperResources(db, *form, room_id, paper_id, files);
    if (saved.empty()) return refuse(500, "Lưu tài nguyên thất bại");
    return saved;
}

Outcome<bool> deletePaper(db::Database& db, std::uint64_t room_id, std::uint64_t paper_id) {
    auto room = loadRoom(db, room_id);
    if (!room) return refuse(404, "Không tìm thấy");
    if (!canModifyExamPapers(db, *room))
        return refuse(403,
                      "Không thể xóa gói đề khi đề đã được gửi cho sinh viên hoặc phòng thi đã kết "
                      "thúc");
    (void)db::update_columns(db, "exam_room_students", {{"assigned_paper_id", db::Null{}}},
                             "exam_room_id = ? AND assigned_paper_id = ?", {room_id, paper_id},
                             false);
    std::error_code ec;
    fs::remove_all(paperDir(room_id, paper_id), ec);
    if (findPaper(db, room_id, paper_id))
        (void)db.exec("DELETE FROM exam_paper_resources WHERE exam_paper_id = ?", {paper_id});
    (void)db.exec("DELETE FROM exam_papers WHERE id = ? AND exam_room_id = ?", {paper_id, room_id});
    return true;
}

std::optional<ExamPaper> findPaper(db::Database& db, std::uint64_t room_id,
                                   std::uint64_t paper_id) {
    auto r = db::first<ExamPaper>(db, "id = ? AND exam_room_id = ?", {paper_id, room_id});
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

std::optional<ExamPaperResource> findResource(db::Database& db, std::uint64_t paper_id,
                                              std::uint64_t res_id) {
    auto r = db::first<ExamPaperResource>(db, "id = ? AND exam_paper_id = ?", {res_id, paper_id});
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

}  // namespace tavrin::exams
