// Staff endpoints of submissions: the list, one file, and the whole room as
// one archive built on disk and streamed.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListExamSubmissionsHandler(Services& s);
http::Handler DownloadExamSubmissionHandler(Services& s);
http::Handler DownloadAllExamSubmissionsHandler(Services& s);

}  // namespace tavrin::handlers
