// The student agent's exam endpoints: the state of its exam, the paper's
// files, downloads, and the one-archive submission (a spooled body).
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler GetStudentExamHandler(Services& s);
http::Handler GetStudentExamPaperFilesHandler(Services& s);
http::Handler DownloadStudentExamFileHandler(Services& s);
http::Handler SubmitStudentExamHandler(Services& s);

}  // namespace tavrin::handlers
