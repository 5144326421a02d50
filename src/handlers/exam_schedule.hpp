#pragma once

#include "db/database.hpp"

namespace tavrin::handlers {

// Releases exam papers whose scheduled instant has come; run by the
// 30-second ticker. Exam delivery is not built yet, so there is nothing to do.
void ProcessScheduledExamSends(db::Database& db);

}  // namespace tavrin::handlers
