/*
 * Adds and removes exam papers and their resource files, keeping database rows and directories in
 * step. The three changing operations load the room, ask refuse_paper_change, and only then touch
 * the form or the data. An upload inserts the row first, because its id names the directory, and
 * undoes it when a later step for the PDF fails. A deletion goes the other way: rows first, in one
 * transaction, then the files.
 */
#include "exams/papers.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "exams/layout.hpp"
#include "exams/rooms.hpp"
#include "exams/status.hpp"

namespace tavrin::exams {

using models::ExamPaper;
using models::ExamPaperResource;

// Works file by file and skips one whose name, save or insert fails. The result lists only the
// resources that have both a file and a row, so it may be shorter than `files`, or empty.
std::vector<ExamPaperResource> saveExamPaperResources(db::Database& db, const MultipartForm& form,
                                                      std::uint64_t room_id, std::uint64_t paper_id,
                                                      const std::vector<const FormPart*>& files) {
    std::vector<ExamPaperResource> out;
    if (files.empty()) return out;
    fs::path dir = paper_resources_dir(room_id, paper_id);
    std::error_code ec;
    // The error is not looked at here: if the directory does not exist, each save below fails and
    // the result is empty.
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

// Nothing means the change may go ahead. A check that could not be carried out refuses as well, so
// a database error never counts as permission.
std::optional<Refused> refuse_paper_change(db::Database& db, const models::ExamRoom& room) {
    auto open = canModifyExamPapers(db, room);
    if (!open) return refuse(Refusal::failed, open.error().message);
    if (!*open) return refuse(Refusal::papers_frozen);
    return std::nullopt;
}

Outcome<UploadedPaper> upload_paper(db::Database& db, std::uint64_t room_id,
                                    const FormLoader& load_form) {
    auto room = load_room(db, room_id);
    if (!room) return refuse(Refusal::room_not_found);
    if (auto r = refuse_paper_change(db, *room)) return *r;
    // The form is loaded only once the room is known to accept changes, so a refused request does
    // not reach the loader.
    auto form = load_form();
    if (!form) return refuse(Refusal::unreadable_form);
    auto pdfs = form->files("pdf");
    if (pdfs.empty()) return refuse(Refusal::missing_pdf);
    // Only the first file under "pdf" is used.
    const FormPart& pdf = *pdfs.front();
    // files() returns only parts that have a filename, so the optional is set.
    const std::string& uploaded = *pdf.filename;
    std::string title(trim_ascii_space(form->value("title")));
    if (title.empty()) {
        // Without a title the file name supplies one, cut after the last separator:
        // "week1/Final.pdf" gives "Final".
        auto cut = uploaded.find_last_of("/\\");
        title =
            name_without_extension(cut == std::string::npos ? uploaded : uploaded.substr(cut + 1));
    }
    // Case does not matter, so "Exam.PDF" passes. The test stands before the insert, so a refusal
    // leaves no row behind.
    if (!to_lower_ascii(uploaded).ends_with(".pdf")) return refuse(Refusal::not_pdf);

    auto n = db.query("SELECT COUNT(*) FROM exam_papers WHERE exam_room_id = ?", {room_id});
    ExamPaper paper;
    paper.exam_room_id = room_id;
    paper.title = title.empty() ? "Gói đề" : title;
    // The count of papers already there puts the new one last: the first gets 0, the fourth gets
    // 3. A failed count gives 0 rather than stopping the upload.
    paper.sort_order = n && !n->empty() ? db::as_int(n->rows[0][0]) : 0;
    if (auto st = db::insert(db, paper); !st) return refuse(Refusal::failed, st.error().message);

    fs::path dir = paper_dir(room_id, paper.id);
    // From the insert on, each failure must run this before it returns. The directory is removed
    // even when the row could not be, and a directory that was never made is no error.
    auto undo = [&] {
        // The answer already reports the failure; a row that outlives it
        // has no PDF, shows in the room's papers and can be deleted there.
        if (auto res = db.exec("DELETE FROM exam_papers WHERE id = ?", {paper.id}); !res)
            log::warn("exam paper {}: row of a failed upload kept: {}", paper.id,
                      res.error().message);
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        undo();
        return refuse(Refusal::directory_failed);
    }
    // The name on disk is fixed, so the uploaded name serves only for the title and the extension
    // test.
    fs::path main = dir / "main.pdf";
    if (!form->save(pdf, main)) {
        undo();
        return refuse(Refusal::pdf_save_failed);
    }
    paper.pdf_path = main.string();
    // The path is stored only after the PDF is written in full, so a row never names a file whose
    // save failed.
    if (auto res = db::update_columns(db, "exam_papers", {{"pdf_path", paper.pdf_path}}, "id = ?",
                                      {paper.id}, false);
        !res) {
        undo();
        return refuse(Refusal::failed, res.error().message);
    }
    // `paper` is moved from here on; its id must be read through `out.paper`.
    UploadedPaper out{std::move(paper), std::nullopt};
    // Resources are optional, and their failure does not undo the paper. `resources` stays unset
    // when none were sent, and is a short or empty list when some or all could not be stored.
    auto files = form->files("resources");
    if (!files.empty())
        out.resources = saveExamPaperResources(db, *form, room_id, out.paper.id, files);
    return out;
}

Outcome<std::vector<ExamPaperResource>> upload_resources(db::Database& db, std::uint64_t room_id,
                                                         std::uint64_t paper_id,
                                                         const FormLoader& load_form) {
    auto room = load_room(db, room_id);
    if (!room) return refuse(Refusal::room_not_found);
    if (auto r = refuse_paper_change(db, *room)) return *r;
    // Ties the paper to this room before anything is stored under the two ids.
    if (!find_paper(db, room_id, paper_id)) return refuse(Refusal::paper_not_found);
    auto form = load_form();
    std::vector<const FormPart*> files;
    // A form that cannot be read ends in the same refusal as one without files. `files` points
    // into `form`, which therefore has to live until the saving is done.
    if (form) {
        files = form->files("resources");
        if (files.empty()) files = form->files("file");
    }
    if (files.empty()) return refuse(Refusal::missing_resources);
    auto saved = saveExamPaperResources(db, *form, room_id, paper_id, files);
    // Only a total failure is refused. If two of three files were stored, the answer is a success
    // listing those two.
    if (saved.empty()) return refuse(Refusal::resources_save_failed);
    return saved;
}

Outcome<Done> delete_paper(db::Database& db, std::uint64_t room_id, std::uint64_t paper_id,
                           const ChangeHook& changed) {
    auto room = load_room(db, room_id);
    if (!room) return refuse(Refusal::room_not_found);
    if (auto r = refuse_paper_change(db, *room)) return *r;
    // One transaction, so that no student is left assigned to a deleted paper and no resource row
    // outlives its paper. Assignments and resources go first because they refer to the paper's
    // row.
    auto r = db.transaction([&](db::Connection& c) -> Status {
        auto res = db::update_columns(c, "exam_room_students", {{"assigned_paper_id", db::Null{}}},
                                      "exam_room_id = ? AND assigned_paper_id = ?",
                                      {room_id, paper_id}, false);
        if (!res) return res.error();
        // Resources only of a paper of this room.
        res = c.exec(
            "DELETE FROM exam_paper_resources WHERE exam_paper_id IN "
            "(SELECT id FROM exam_papers WHERE id = ? AND exam_room_id = ?)",
            {paper_id, room_id});
        if (!res) return res.error();
        // The number of deleted rows is not checked, so an id that is not in this room still ends
        // in Done.
        res = c.exec("DELETE FROM exam_papers WHERE id = ? AND exam_room_id = ?",
                     {paper_id, room_id});
        if (!res) return res.error();
        return {};
    });
    if (!r) return refuse(Refusal::failed, r.error().message);
    // Comes after the transaction has succeeded, so a failed deletion is never announced, and does
    // not wait for the files to go.
    announce(changed);
    // No row points into the directory any more: what a failed removal
    // leaves is only disk space, and the log says where.
    std::error_code ec;
    fs::remove_all(paper_dir(room_id, paper_id), ec);
    if (ec)
        log::warn("exam paper {} of room {}: files not removed: {}", paper_id, room_id,
                  ec.message());
    return Done{};
}

// A failed query and a missing row both give nothing, so callers cannot tell them apart.
std::optional<ExamPaper> find_paper(db::Database& db, std::uint64_t room_id,
                                    std::uint64_t paper_id) {
    auto r = db::first<ExamPaper>(db, "id = ? AND exam_room_id = ?", {paper_id, room_id});
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

// Matches on the paper alone; a caller that also has to tie it to a room needs find_paper for
// that.
std::optional<ExamPaperResource> find_resource(db::Database& db, std::uint64_t paper_id,
                                               std::uint64_t res_id) {
    auto r = db::first<ExamPaperResource>(db, "id = ? AND exam_paper_id = ?", {res_id, paper_id});
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

}  // namespace tavrin::exams
