// Exam rooms as staff manage them: create, edit, delete, enrol students, and
// the publish, unpublish and cancel transitions. Each write touches only the
// columns it changes and answers the row as re-read.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "exams/outcome.hpp"
#include "models/exams.hpp"

namespace tavrin::exams {

std::optional<models::ExamRoom> loadRoom(db::Database& db, std::uint64_t id);

// The room with its display status as answered by the transitions.
struct RoomState {
    models::ExamRoom room;
    std::string display;
};
Outcome<RoomState> publishRoom(db::Database& db, std::uint64_t id);
Outcome<RoomState> unpublishRoom(db::Database& db, std::uint64_t id);
Outcome<RoomState> cancelRoom(db::Database& db, std::uint64_t id);

struct RoomFields {
    std::optional<std::string> name, start_time, end_time, allowed_apps, quiz_url;
};
Outcome<models::ExamRoom> createRoom(db::Database& db, const RoomFields& f);
Outcome<models::ExamRoom> updateRoom(db::Database& db, std::uint64_t id, const RoomFields& f);
// Rows and files of the room; failures of single steps are passed over.
Outcome<bool> deleteRoom(db::Database& db, std::uint64_t id);

Outcome<std::int64_t> addStudents(db::Database& db, std::uint64_t id,
                                  const std::vector<std::int64_t>& student_rk_ids, bool body_ok);
Outcome<bool> removeStudent(db::Database& db, std::uint64_t id, std::int64_t student_rk_id);

// Read views.
Outcome<boost::json::array> listRooms(db::Database& db);
Outcome<boost::json::object> roomDetail(db::Database& db, std::uint64_t id);
boost::json::array searchStudents(db::Database& db, std::string_view q);
Result<std::vector<std::int64_t>> enrolledStudentIds(db::Database& db, std::uint64_t id);
// Papers of a room with their resources, as answered in the detail.
boost::json::array paperRows(db::Database& db, std::uint64_t room_id);

}  // namespace tavrin::exams
