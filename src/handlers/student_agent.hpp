// The student agent's presence reports and its main status poll. Both run
// for every machine of every lab many times an hour: they read through the
// agent cache when it is on and make as few round trips as the answers allow.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler SyncStudentSessionLogHandler(Services& s);
http::Handler GetStudentStatusHandler(Services& s);

}  // namespace tavrin::handlers
