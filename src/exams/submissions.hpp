// Students' submitted archives: storing one, and the rows staff read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "exams/bundle.hpp"
#include "exams/multipart.hpp"
#include "exams/outcome.hpp"

namespace tavrin::exams {

// The request's form, parsed the first time it is asked for.
using LazyForm = std::function<const Result<MultipartForm>&()>;

// A student hands in work only while an exam of theirs is live; the file is
// the form's `submission` part. Gives the stored name.
Outcome<std::string> submit_work(db::Database& db, std::int64_t student_rk_id, const LazyForm& form,
                                 Time at = now());

// Saves the part as `<stamp>_<student>.zip` in the student's folder and
// keeps one row for the student in the room; gives the stored name. The file
// is written beside its place and renamed there under the enrolment's row
// lock, so a reader never sees half a file; when the row cannot be written,
// nothing is left in the database and the file goes unless a row points to
// it. Earlier submissions' files stay.
Outcome<std::string> store_submission(db::Database& db, std::uint64_t room_id,
                                      std::int64_t student_rk_id, const MultipartForm& form,
                                      const FormPart& part, Time at = now());

// Oldest first, with each student's name and code.
Result<std::vector<SubmissionRow>> loadExamSubmissionRows(db::Database& db, std::uint64_t room_id);
// Newest first, as listed to staff; empty when the read fails.
std::vector<SubmissionRow> list_submissions(db::Database& db, std::uint64_t room_id);

}  // namespace tavrin::exams
