// Staff endpoints of papers and resources: uploads (spooled multipart
// bodies), deletion, previews and downloads.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler UploadExamPaperHandler(Services& s);
http::Handler UploadExamPaperResourceHandler(Services& s);
http::Handler DeleteExamPaperHandler(Services& s);
http::Handler ViewStaffExamPaperHandler(Services& s);
http::Handler ViewStaffExamPaperResourceHandler(Services& s);
http::Handler DownloadStaffExamPaperFileHandler(Services& s);

}  // namespace tavrin::handlers
