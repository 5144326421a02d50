#pragma once

#include "app/services.hpp"

namespace tavrin::handlers {

// Ends finished rooms, then releases exam papers whose scheduled instant has
// come; run by the 30-second ticker on the background pool.
// The papers it delivered.
std::size_t ProcessScheduledExamSends(app::Services& s);

}  // namespace tavrin::handlers
