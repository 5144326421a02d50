// Class timetables: read, replace, delete, fill from the standard day; the
// students shared with other timetabled classes; the overview.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListActiveSchedulesHandler(Services& s);
http::Handler GetClassScheduleHandler(Services& s);
http::Handler SaveClassScheduleHandler(Services& s);
http::Handler DeleteClassScheduleHandler(Services& s);
http::Handler GetClassScheduleConflictsHandler(Services& s);
http::Handler ApplyScheduleTemplateHandler(Services& s);

}  // namespace tavrin::handlers
