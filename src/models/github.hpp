// GitHub connections of staff members and the repositories created for them.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

// One row per connected staff member. The key column is declared
// auto-increment, yet rows are always written with the staff id set.
struct StaffGitHubAuth {
    std::uint64_t staff_id = 0;
    std::string github_login;
    std::string access_token_enc;  // enciphered; never leaves the server
    std::string scope;             // as GitHub granted it
    Time connected_at{};
    std::optional<Time> updated_at;

    static const db::Table& table();
    TAVRIN_FIELDS(staff_id, github_login, access_token_enc, scope, connected_at, updated_at)
};

struct StaffGitHubRepo {
    std::uint64_t id = 0;
    std::uint64_t staff_id = 0;
    std::string owner_login;
    std::string repo_name;
    std::string repo_html_url;
    std::optional<std::uint64_t> exam_room_id;
    std::optional<std::uint64_t> submission_id;  // set when published per student
    std::string student_label;
    std::string publish_mode;  // "room" or "student"
    std::optional<Time> created_at;
    std::optional<Time> updated_at;

    // Not stored: filled from the exam room when repositories are listed.
    std::string exam_room_name;

    static const db::Table& table();
    TAVRIN_FIELDS(id, staff_id, owner_login, repo_name, repo_html_url, exam_room_id, submission_id,
                  student_label, publish_mode, created_at, updated_at)
};

// The stored columns as db::to_json writes them, plus examRoomName (left out
// when empty) right after the room it names.
boost::json::object to_json(const StaffGitHubRepo& repo);

}  // namespace tavrin::models
