// The rules of an exam room's life: the stored status, the status shown to
// staff, and what may change when. The predicates are pure functions of a
// room and an instant, read once per decision by the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "db/database.hpp"
#include "models/exams.hpp"

namespace tavrin::exams {

inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kCancelled = "cancelled";

std::string ExamDisplayStatus(const models::ExamRoom& room, Time now);
bool ExamRoomEditable(const models::ExamRoom& room);
bool ExamRoomPrepEditable(const models::ExamRoom& room, Time now);
bool ExamRoomCanUnpublish(const models::ExamRoom& room, Time now);
bool ExamRoomIsLive(const models::ExamRoom& room, Time now);
bool ExamRoomCanCancel(const models::ExamRoom& room, Time now);

// The publish issues of a room, in their fixed order; empty when it may be
// published.
std::vector<std::string> publish_issues(const models::ExamRoom& room, Time now, bool has_students);
std::vector<std::string> validateExamRoomForPublish(db::Database& db, const models::ExamRoom& room);

// Papers, resources and assignments may change while the room is a draft or
// published and no student has been sent a paper; the error when that cannot
// be read, since papers may already be out.
Result<bool> canModifyExamPapers(db::Database& db, const models::ExamRoom& room);

// Marks published rooms whose end has passed as ended; errors are left for
// the next run. Gives the number of rooms ended.
std::uint64_t ProcessExamRoomLifecycle(db::Database& db, Time now = tavrin::now());

}  // namespace tavrin::exams
