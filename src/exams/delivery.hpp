// Dealing papers out and sending them: at once, or at a scheduled instant
// released by the ticker. Stamping a paper as sent holds the room's row
// lock, so a cancel or unpublish either comes first (and nothing is sent) or
// waits for the stamps.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/change_hook.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "exams/outcome.hpp"

namespace tavrin::exams {

// What a student's agent is told when a paper was sent to it.
struct PaperSent {
    std::uint64_t exam_room_id = 0;
    std::string exam_name;
    std::uint64_t paper_id = 0;  // 0 (and no title) when the paper cannot be read
    std::string paper_title;
    Time sent_at{};
};
// Hands the news to the student's live socket, if any.
using PushFn = std::function<void(std::int64_t student_rk_id, const PaperSent& sent)>;

// The paper position for each of `students` enrolments (in their order),
// after a Fisher-Yates shuffle and a round-robin deal over `papers`.
std::vector<std::size_t> deal_papers(std::size_t students, std::size_t papers,
                                     std::mt19937_64& rng);
// The process-wide generator, seeded unpredictably at first use.
std::mt19937_64& exam_rng();
std::mutex& exam_rng_mutex();

struct Dealt {
    std::size_t assigned = 0;  // enrolments written
    std::size_t packages = 0;
};
Outcome<Dealt> assign_papers_at_random(db::Database& db, std::uint64_t room_id,
                                       const ChangeHook& changed);

struct SendRequest {
    std::optional<Time> scheduled_at;
    std::vector<std::int64_t> student_rk_ids;  // empty: every enrolled student
};
struct SendCounts {
    std::size_t sent = 0;
    std::size_t scheduled = 0;
};
// `request` as decoded, or why it could not be: the room's own refusals
// (missing, not published or over) come first. Counts the rows written.
Outcome<SendCounts> send_papers(db::Database& db, std::uint64_t room_id,
                                const Outcome<SendRequest>& request, const PushFn& push,
                                const ChangeHook& changed);

// Stamps the listed enrolments of one room as sent (those with a paper, and,
// when `only_unsent`, not sent yet) while the room is published and not
// over, then pushes to each. Gives the number stamped.
std::size_t deliver_to_enrollments(db::Database& db, std::uint64_t room_id,
                                   const std::vector<std::uint64_t>& enrollment_ids,
                                   bool only_unsent, const PushFn& push);
void deliverExamPaper(db::Database& db, std::uint64_t enrollment_id, const PushFn& push);

// The ticker's routine: the lifecycle sweep, then every due scheduled send.
struct ScheduledRun {
    bool changed = false;         // anything at all
    std::size_t papers_sent = 0;  // scheduled papers delivered
};
ScheduledRun ProcessScheduledExamSends(db::Database& db, const PushFn& push,
                                       const ChangeHook& changed, Time now = tavrin::now());

// The payload's time: local RFC 3339 in whole seconds.
std::string paper_sent_at_text(Time t);

}  // namespace tavrin::exams
