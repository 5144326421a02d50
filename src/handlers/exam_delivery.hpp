// Staff endpoints that deal papers out and send them.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler RandomAssignExamPapersHandler(Services& s);
http::Handler SendExamPapersHandler(Services& s);

}  // namespace tavrin::handlers
