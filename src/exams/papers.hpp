// Papers (a main PDF each) and their resource files: uploads, deletion and
// lookups. Files go where layout.hpp says; a paper upload that fails after
// its row was made leaves neither row nor directory behind.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "db/database.hpp"
#include "exams/multipart.hpp"
#include "exams/outcome.hpp"
#include "models/exams.hpp"

namespace tavrin::exams {

// A form parsed at the moment the caller's step reads it; the error when it
// cannot be read.
using FormLoader = std::function<Result<MultipartForm>()>;

Outcome<boost::json::object> uploadPaper(db::Database& db, std::uint64_t room_id,
                                         const FormLoader& form);
// One saved record, or several.
Outcome<std::vector<models::ExamPaperResource>> uploadResources(db::Database& db,
                                                                std::uint64_t room_id,
                                                                std::uint64_t paper_id,
                                                                const FormLoader& form);
Outcome<bool> deletePaper(db::Database& db, std::uint64_t room_id, std::uint64_t paper_id);

std::vector<models::ExamPaperResource> saveExamPaperResources(
    db::Database& db, const MultipartForm& form, std::uint64_t room_id, std::uint64_t paper_id,
    const std::vector<const FormPart*>& files);

std::optional<models::ExamPaper> findPaper(db::Database& db, std::uint64_t room_id,
                                           std::uint64_t paper_id);
std::optional<models::ExamPaperResource> findResource(db::Database& db, std::uint64_t paper_id,
                                                      std::uint64_t res_id);

}  // namespace tavrin::exams
