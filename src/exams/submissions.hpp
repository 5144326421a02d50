// Students' submitted archives: storing one, and the rows staff read.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "exams/bundle.hpp"
#include "exams/multipart.hpp"

namespace tavrin::exams {

// Saves the part as `<stamp>_<student>.zip` in the student's folder and
// keeps one row for the student in the room; gives the stored name, or the
// error of the save.
Result<std::string> storeSubmission(db::Database& db, std::uint64_t room_id,
                                    std::int64_t student_rk_id, const MultipartForm& form,
                                    const FormPart& part);

// Oldest first, with each student's name and code.
Result<std::vector<SubmissionRow>> loadExamSubmissionRows(db::Database& db, std::uint64_t room_id);
// Newest first, as listed to staff.
boost::json::array listSubmissions(db::Database& db, std::uint64_t room_id);

}  // namespace tavrin::exams
