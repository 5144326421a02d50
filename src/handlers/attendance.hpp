// Attendance of a class period: the computed view, the day's slots, teacher
// corrections, the push to the portal; and the raw presence of a period.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListClassSessionLogsHandler(Services& s);
http::Handler GetClassAttendanceHandler(Services& s);
http::Handler ListAttendanceShiftsHandler(Services& s);
http::Handler UpdateAttendanceStatusHandler(Services& s);
http::Handler UpdateAttendanceBulkStatusHandler(Services& s);
http::Handler PushAttendanceToQLDTHandler(Services& s);
// A class's attendance over a range of dates as a CSV or XLSX download.
http::Handler ExportClassAttendanceHandler(Services& s);

}  // namespace tavrin::handlers
