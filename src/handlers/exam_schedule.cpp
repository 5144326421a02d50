#include "handlers/exam_schedule.hpp"

namespace tavrin::handlers {

void ProcessScheduledExamSends(db::Database&) {}

}  // namespace tavrin::handlers
