#pragma once

#include "handlers/services.hpp"

namespace tavrin::app {

// Ends finished rooms, then releases exam papers whose scheduled instant has
// come; run by the 30-second ticker on the background pool.
// The papers it delivered.
std::size_t ProcessScheduledExamSends(handlers::Services& s);

}  // namespace tavrin::app
