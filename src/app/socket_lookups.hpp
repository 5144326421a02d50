// What the socket endpoint looks up before registering a connection.
#pragma once

#include "core/task_pool.hpp"
#include "handlers/services.hpp"
#include "realtime/endpoint.hpp"

namespace tavrin::app {

// Database lookups for new sockets, run on `pool`.
realtime::Lookups socket_lookups(handlers::Services& s, TaskPool& pool);

}  // namespace tavrin::app
