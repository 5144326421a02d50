// The class and student directory staff browse, and a class's courses (live
// from the portal when it answers, from the local copy otherwise).
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler GetStatsHandler(app::Services& s);
http::Handler ListClassesHandler(app::Services& s);
http::Handler GetClassHandler(app::Services& s);
http::Handler PatchClassStudyingHandler(app::Services& s);
http::Handler ListClassStudentsHandler(app::Services& s);
http::Handler ListAllStudentsHandler(app::Services& s);
http::Handler GetClassCoursesHandler(app::Services& s);

}  // namespace tavrin::handlers
