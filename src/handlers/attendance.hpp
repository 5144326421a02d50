// Attendance of a class period: the computed view, the day's slots, teacher
// corrections, the push to the portal; and the raw presence of a period.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListClassSessionLogsHandler(app::Services& s);
http::Handler GetClassAttendanceHandler(app::Services& s);
http::Handler ListAttendanceShiftsHandler(app::Services& s);
http::Handler UpdateAttendanceStatusHandler(app::Services& s);
http::Handler UpdateAttendanceBulkStatusHandler(app::Services& s);
http::Handler PushAttendanceToQLDTHandler(app::Services& s);
// A class's attendance over a range of dates as a CSV or XLSX download.
http::Handler ExportClassAttendanceHandler(app::Services& s);

}  // namespace tavrin::handlers
