// Applications: blocked-app reports, the keywords an agent enforces for a
// class, the class lists, the pool and the keyword templates.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ReportBlockedAppHandler(app::Services& s);
http::Handler GetAllowedAppsHandler(app::Services& s);
http::Handler SaveAllowedAppsHandler(app::Services& s);
http::Handler ListAppPoolHandler(app::Services& s);
http::Handler ListAppTemplatesHandler(app::Services& s);
http::Handler CreateAppTemplateHandler(app::Services& s);
http::Handler UpdateAppTemplateHandler(app::Services& s);
http::Handler DeleteAppTemplateHandler(app::Services& s);

}  // namespace tavrin::handlers
