// The socket route and the staff view of who is online.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

// Answers with the hand-over: the transport gives the connection to the
// socket endpoint on the I/O thread.
http::Handler WebSocketHandler(Services& s);
http::Handler GetOnlineStudentsHandler(Services& s);

}  // namespace tavrin::handlers
