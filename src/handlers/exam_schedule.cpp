/*
 * Runs one scheduled-send pass on the background database, giving it the hub push, and returns its
 * papers_sent count.
 */
#include "handlers/exam_schedule.hpp"

#include "exams/delivery.hpp"
#include "handlers/exam_files.hpp"

namespace tavrin::handlers {

std::size_t ProcessScheduledExamSends(app::Services& s) {
    auto run = exams::ProcessScheduledExamSends(s.background_db, exam_push(s), s.policy_changed);
    return run.papers_sent;
}

}  // namespace tavrin::handlers
