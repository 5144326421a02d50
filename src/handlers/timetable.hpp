// Class timetables: read, replace, delete, fill from the standard day; the
// students shared with other timetabled classes; the overview.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListActiveSchedulesHandler(app::Services& s);
http::Handler GetClassScheduleHandler(app::Services& s);
http::Handler SaveClassScheduleHandler(app::Services& s);
http::Handler DeleteClassScheduleHandler(app::Services& s);
http::Handler GetClassScheduleConflictsHandler(app::Services& s);
http::Handler ApplyScheduleTemplateHandler(app::Services& s);

}  // namespace tavrin::handlers
