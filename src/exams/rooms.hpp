// Exam rooms as staff manage them: create, edit, delete, enrol students, and
// the publish, unpublish and cancel transitions. Each write touches only the
// columns it changes and gives the row as re-read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/change_hook.hpp"
#include "db/database.hpp"
#include "exams/outcome.hpp"
#include "models/exams.hpp"

namespace tavrin::exams {

// The room, or none when it does not exist or cannot be read.
std::optional<models::ExamRoom> load_room(db::Database& db, std::uint64_t id);

// The room with its display status as given by the transitions.
struct RoomState {
    models::ExamRoom room;
    std::string display;
};
Outcome<RoomState> publish_room(db::Database& db, std::uint64_t id, const ChangeHook& changed);
Outcome<RoomState> unpublish_room(db::Database& db, std::uint64_t id, const ChangeHook& changed);
Outcome<RoomState> cancel_room(db::Database& db, std::uint64_t id, const ChangeHook& changed);

struct RoomFields {
    std::optional<std::string> name, start_time, end_time, allowed_apps, quiz_url;
};
Outcome<models::ExamRoom> create_room(db::Database& db, const RoomFields& f,
                                      const ChangeHook& changed);
Outcome<models::ExamRoom> update_room(db::Database& db, std::uint64_t id, const RoomFields& f,
                                      const ChangeHook& changed);
// The rows go in one transaction; the room's directory only after the
// commit, so a failed delete leaves the room whole.
Outcome<Done> delete_room(db::Database& db, std::uint64_t id, const ChangeHook& changed);

// `student_rk_ids` as decoded from the request, or why it could not be: the
// room's own refusals come first. Gives the number of rows inserted.
Outcome<std::int64_t> add_students(db::Database& db, std::uint64_t id,
                                   const Outcome<std::vector<std::int64_t>>& student_rk_ids,
                                   const ChangeHook& changed);
Outcome<Done> remove_student(db::Database& db, std::uint64_t id, std::int64_t student_rk_id,
                             const ChangeHook& changed);

// Read views.
struct RoomListRow {
    models::ExamRoom room;  // an empty stored status reads "draft"
    std::int64_t student_count = 0;
    std::int64_t paper_count = 0;
    std::string display;
};
Outcome<std::vector<RoomListRow>> list_rooms(db::Database& db);

struct PaperWithResources {
    models::ExamPaper paper;
    std::vector<models::ExamPaperResource> resources;
};
struct EnrolledStudent {
    models::ExamRoomStudent enrolment;
    std::string full_name, student_code, email;
    std::optional<std::string> avatar;
    std::optional<std::string> paper_title;
    bool submitted = false;
};
struct RoomDetail {
    models::ExamRoom room;
    std::vector<PaperWithResources> papers;
    std::vector<EnrolledStudent> students;
    std::string display;
    bool editable = false;
    bool prep_editable = false;
    bool can_publish = false;
    bool can_unpublish = false;
    bool can_cancel = false;
};
Outcome<RoomDetail> room_detail(db::Database& db, std::uint64_t id);

struct StudentHit {
    std::int64_t student_rk_id = 0;
    std::string full_name, student_code, email;
    std::string class_codes;  // joined with ", "
};
// Failed reads give fewer hits.
std::vector<StudentHit> search_students(db::Database& db, std::string_view q);
Result<std::vector<std::int64_t>> enrolled_student_ids(db::Database& db, std::uint64_t id);
// Papers of a room with their resources, ordered as staff see them.
std::vector<PaperWithResources> paper_rows(db::Database& db, std::uint64_t room_id);

}  // namespace tavrin::exams
