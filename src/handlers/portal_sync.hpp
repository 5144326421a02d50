// The portal token setting and the two sync jobs' start and status routes.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler StartClassesSyncHandler(app::Services& s);
http::Handler GetClassesSyncStatusHandler(app::Services& s);
http::Handler StartStudentsSyncHandler(app::Services& s);
http::Handler GetStudentsSyncStatusHandler(app::Services& s);
http::Handler GetQldtTokenHandler(app::Services& s);
http::Handler SaveQldtTokenHandler(app::Services& s);

}  // namespace tavrin::handlers
