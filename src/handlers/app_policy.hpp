// Applications: blocked-app reports, the keywords an agent enforces for a
// class, the class lists, the pool and the keyword templates.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ReportBlockedAppHandler(Services& s);
http::Handler GetAllowedAppsHandler(Services& s);
http::Handler SaveAllowedAppsHandler(Services& s);
http::Handler ListAppPoolHandler(Services& s);
http::Handler ListAppTemplatesHandler(Services& s);
http::Handler CreateAppTemplateHandler(Services& s);
http::Handler UpdateAppTemplateHandler(Services& s);
http::Handler DeleteAppTemplateHandler(Services& s);

}  // namespace tavrin::handlers
