// Staff endpoints of submissions: the list, one file, and the whole room as
// one archive built on disk and streamed.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListExamSubmissionsHandler(app::Services& s);
http::Handler DownloadExamSubmissionHandler(app::Services& s);
http::Handler DownloadAllExamSubmissionsHandler(app::Services& s);

}  // namespace tavrin::handlers
