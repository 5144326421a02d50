// Staff endpoints of papers and resources: uploads (spooled multipart
// bodies), deletion, previews and downloads.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler UploadExamPaperHandler(app::Services& s);
http::Handler UploadExamPaperResourceHandler(app::Services& s);
http::Handler DeleteExamPaperHandler(app::Services& s);
http::Handler ViewStaffExamPaperHandler(app::Services& s);
http::Handler ViewStaffExamPaperResourceHandler(app::Services& s);
http::Handler DownloadStaffExamPaperFileHandler(app::Services& s);

}  // namespace tavrin::handlers
