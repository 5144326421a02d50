// Papers (a main PDF each) and their resource files: uploads, deletion and
// lookups. Files go where layout.hpp says; a paper upload that fails after
// its row was made leaves neither row nor directory behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/change_hook.hpp"
#include "db/database.hpp"
#include "exams/multipart.hpp"
#include "exams/outcome.hpp"
#include "models/exams.hpp"

namespace tavrin::exams {

// A form parsed at the moment the caller's step reads it; the error when it
// cannot be read.
using FormLoader = std::function<Result<MultipartForm>()>;

// The refusal of a change to the room's papers or their assignment: frozen
// once a paper was sent or the room is over; failed when that cannot be read.
std::optional<Refused> refuse_paper_change(db::Database& db, const models::ExamRoom& room);

struct UploadedPaper {
    models::ExamPaper paper;
    // None when the form carried no resource file; the records saved
    // otherwise (possibly none).
    std::optional<std::vector<models::ExamPaperResource>> resources;
};
Outcome<UploadedPaper> upload_paper(db::Database& db, std::uint64_t room_id,
                                    const FormLoader& form);
// One saved record, or several.
Outcome<std::vector<models::ExamPaperResource>> upload_resources(db::Database& db,
                                                                 std::uint64_t room_id,
                                                                 std::uint64_t paper_id,
                                                                 const FormLoader& form);
// The rows go in one transaction (enrolments assigned the paper lose it);
// the paper's directory only after the commit. A paper of another room is
// left alone and the answer is still done.
Outcome<Done> delete_paper(db::Database& db, std::uint64_t room_id, std::uint64_t paper_id,
                           const ChangeHook& changed);

std::vector<models::ExamPaperResource> saveExamPaperResources(
    db::Database& db, const MultipartForm& form, std::uint64_t room_id, std::uint64_t paper_id,
    const std::vector<const FormPart*>& files);

std::optional<models::ExamPaper> find_paper(db::Database& db, std::uint64_t room_id,
                                            std::uint64_t paper_id);
std::optional<models::ExamPaperResource> find_resource(db::Database& db, std::uint64_t paper_id,
                                                       std::uint64_t res_id);

}  // namespace tavrin::exams
