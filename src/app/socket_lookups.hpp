// What the socket endpoint looks up before registering a connection.
#pragma once

#include "app/services.hpp"
#include "core/task_pool.hpp"
#include "realtime/endpoint.hpp"

namespace tavrin::app {

// Database lookups for new sockets, run on `pool`.
realtime::Lookups socket_lookups(Services& s, TaskPool& pool);

// The class a student is in right now: the class whose active timetable slot
// covers the current local minute, else the first membership class that has
// any active slot, else the first membership; 0 without memberships.
std::int64_t current_class_of_student(db::Database& db, std::int64_t student_rk_id);

}  // namespace tavrin::app
