// The student agent's exam endpoints: the state of its exam, the paper's
// files, downloads, and the one-archive submission (a spooled body).
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler GetStudentExamHandler(app::Services& s);
http::Handler GetStudentExamPaperFilesHandler(app::Services& s);
http::Handler DownloadStudentExamFileHandler(app::Services& s);
http::Handler SubmitStudentExamHandler(app::Services& s);

}  // namespace tavrin::handlers
