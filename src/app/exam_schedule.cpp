/*
 * Keeps the scheduled exam pass on the background database and reduces its result to the papers
 * count.
 */
#include "app/exam_schedule.hpp"

#include "exams/delivery.hpp"
#include "handlers/exam_files.hpp"

namespace tavrin::app {

std::size_t ProcessScheduledExamSends(handlers::Services& s) {
    auto run =
        exams::ProcessScheduledExamSends(s.background_db, handlers::exam_push(s), s.policy_changed);
    return run.papers_sent;
}

}  // namespace tavrin::app
