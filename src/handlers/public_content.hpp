// Guide links, app downloads and app guides: public lists, staff lists, and
// super-administrator create/update/delete. The three resources behave alike;
// each supplies its record, messages and body fields.
#pragma once

#include "db/database.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListGuideLinksPublicHandler(db::Database& db);
http::Handler ListGuideLinksHandler(db::Database& db);
http::Handler CreateGuideLinkHandler(db::Database& db);
http::Handler UpdateGuideLinkHandler(db::Database& db);
http::Handler DeleteGuideLinkHandler(db::Database& db);

http::Handler ListAppDownloadsPublicHandler(db::Database& db);
http::Handler ListAppDownloadsHandler(db::Database& db);
http::Handler CreateAppDownloadHandler(db::Database& db);
http::Handler UpdateAppDownloadHandler(db::Database& db);
http::Handler DeleteAppDownloadHandler(db::Database& db);

http::Handler ListAppGuidesPublicHandler(db::Database& db);
http::Handler ListAppGuidesHandler(db::Database& db);
http::Handler CreateAppGuideHandler(db::Database& db);
http::Handler UpdateAppGuideHandler(db::Database& db);
http::Handler DeleteAppGuideHandler(db::Database& db);

}  // namespace tavrin::handlers
