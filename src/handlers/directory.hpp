// The class and student directory staff browse, and a class's courses (live
// from the portal when it answers, from the local copy otherwise).
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler GetStatsHandler(Services& s);
http::Handler ListClassesHandler(Services& s);
http::Handler GetClassHandler(Services& s);
http::Handler PatchClassStudyingHandler(Services& s);
http::Handler ListClassStudentsHandler(Services& s);
http::Handler ListAllStudentsHandler(Services& s);
http::Handler GetClassCoursesHandler(Services& s);

}  // namespace tavrin::handlers
