// Staff endpoints of exam rooms: management, enrolment and the status
// transitions.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler ListExamRoomsHandler(app::Services& s);
http::Handler CreateExamRoomHandler(app::Services& s);
http::Handler SearchExamStudentsHandler(app::Services& s);
http::Handler GetExamRoomHandler(app::Services& s);
http::Handler GetExamRoomOnlineStudentsHandler(app::Services& s);
http::Handler UpdateExamRoomHandler(app::Services& s);
http::Handler DeleteExamRoomHandler(app::Services& s);
http::Handler AddExamRoomStudentsHandler(app::Services& s);
http::Handler RemoveExamRoomStudentHandler(app::Services& s);
http::Handler PublishExamRoomHandler(app::Services& s);
http::Handler UnpublishExamRoomHandler(app::Services& s);
http::Handler CancelExamRoomHandler(app::Services& s);

}  // namespace tavrin::handlers
