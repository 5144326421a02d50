#include "handlers/exam_schedule.hpp"

#include "exams/delivery.hpp"
#include "handlers/exam_files.hpp"

namespace tavrin::handlers {

void ProcessScheduledExamSends(app::Services& s) {
    if (exams::ProcessScheduledExamSends(s.background_db, exam_push(s))) exams_changed(s);
}

}  // namespace tavrin::handlers
