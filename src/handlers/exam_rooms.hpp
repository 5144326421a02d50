// Staff endpoints of exam rooms: management, enrolment and the status
// transitions.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

// Declares factories that each bind the given Services into a handler for one kind of staff
// request. The handlers keep a reference and not a copy, so the Services object must live as long
// as they can be called.
http::Handler ListExamRoomsHandler(Services& s);
http::Handler CreateExamRoomHandler(Services& s);
http::Handler SearchExamStudentsHandler(Services& s);
http::Handler GetExamRoomHandler(Services& s);
http::Handler GetExamRoomOnlineStudentsHandler(Services& s);
http::Handler UpdateExamRoomHandler(Services& s);
http::Handler DeleteExamRoomHandler(Services& s);
http::Handler AddExamRoomStudentsHandler(Services& s);
http::Handler RemoveExamRoomStudentHandler(Services& s);
http::Handler PublishExamRoomHandler(Services& s);
http::Handler UnpublishExamRoomHandler(Services& s);
http::Handler CancelExamRoomHandler(Services& s);

}  // namespace tavrin::handlers
