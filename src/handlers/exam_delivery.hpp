// Staff endpoints that deal papers out and send them.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler RandomAssignExamPapersHandler(app::Services& s);
http::Handler SendExamPapersHandler(app::Services& s);

}  // namespace tavrin::handlers
