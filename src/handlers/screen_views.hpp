// The screen-view record for the super-administrator: the whole record
// filtered, and one student's, for answering a student's or a parent's
// request. The record itself is kept by audit/.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListScreenViewsHandler(Services& s);
http::Handler ListStudentScreenViewsHandler(Services& s);

}  // namespace tavrin::handlers
