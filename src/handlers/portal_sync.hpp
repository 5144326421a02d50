// The portal token setting and the two sync jobs' start and status routes.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler StartClassesSyncHandler(Services& s);
http::Handler GetClassesSyncStatusHandler(Services& s);
http::Handler StartStudentsSyncHandler(Services& s);
http::Handler GetStudentsSyncStatusHandler(Services& s);
http::Handler GetQldtTokenHandler(Services& s);
http::Handler SaveQldtTokenHandler(Services& s);

}  // namespace tavrin::handlers
