// Guide links, app downloads and app guides: public lists, staff lists, and
// super-administrator create/update/delete. The three resources behave alike;
// each supplies its record, messages and body fields.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListGuideLinksPublicHandler(app::Services& s);
http::Handler ListGuideLinksHandler(app::Services& s);
http::Handler CreateGuideLinkHandler(app::Services& s);
http::Handler UpdateGuideLinkHandler(app::Services& s);
http::Handler DeleteGuideLinkHandler(app::Services& s);

http::Handler ListAppDownloadsPublicHandler(app::Services& s);
http::Handler ListAppDownloadsHandler(app::Services& s);
http::Handler CreateAppDownloadHandler(app::Services& s);
http::Handler UpdateAppDownloadHandler(app::Services& s);
http::Handler DeleteAppDownloadHandler(app::Services& s);

http::Handler ListAppGuidesPublicHandler(app::Services& s);
http::Handler ListAppGuidesHandler(app::Services& s);
http::Handler CreateAppGuideHandler(app::Services& s);
http::Handler UpdateAppGuideHandler(app::Services& s);
http::Handler DeleteAppGuideHandler(app::Services& s);

}  // namespace tavrin::handlers
