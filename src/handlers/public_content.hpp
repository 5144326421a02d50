// Guide links, app downloads and app guides: public lists, staff lists, and
// super-administrator create/update/delete. The three resources behave alike;
// each supplies its record, messages and body fields.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListGuideLinksPublicHandler(Services& s);
http::Handler ListGuideLinksHandler(Services& s);
http::Handler CreateGuideLinkHandler(Services& s);
http::Handler UpdateGuideLinkHandler(Services& s);
http::Handler DeleteGuideLinkHandler(Services& s);

http::Handler ListAppDownloadsPublicHandler(Services& s);
http::Handler ListAppDownloadsHandler(Services& s);
http::Handler CreateAppDownloadHandler(Services& s);
http::Handler UpdateAppDownloadHandler(Services& s);
http::Handler DeleteAppDownloadHandler(Services& s);

http::Handler ListAppGuidesPublicHandler(Services& s);
http::Handler ListAppGuidesHandler(Services& s);
http::Handler CreateAppGuideHandler(Services& s);
http::Handler UpdateAppGuideHandler(Services& s);
http::Handler DeleteAppGuideHandler(Services& s);

}  // namespace tavrin::handlers
