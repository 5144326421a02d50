/*
 * Describes two GitHub-related tables and writes a repository row as JSON together with a room
 * name that is not a column. Each table() builds its description once and returns that same object
 * afterwards. to_json starts from what db::to_json produced and copies it key by key, using the
 * column order of table() to find where the extra name belongs, so moving a column in that list
 * can also move the name in the JSON.
 */
#include "models/github.hpp"

#include <string_view>

#include "models/columns.hpp"

namespace tavrin::models {

using db::JsonMode;

const db::Table& StaffGitHubAuth::table() {
    // A function-local static is built on the first call, even when several threads arrive
    // together, so the returned reference stays good until the program ends. The token column is
    // marked hidden to keep it out of the JSON.
    static const db::Table t{
        "staff_github_auth",
        {{"staff_id", "bigint unsigned", true, {}, true, "staffId"},
         {"github_login", "varchar(128)", true, {}, false, "githubLogin"},
         {"access_token_enc", "text", true, {}, false, "accessTokenEnc", JsonMode::hidden},
         {"scope", "varchar(255)", false, {}, false, "scope"},
         {"connected_at", "datetime(3)", true, {}, false, "connectedAt"},
         col::updated_at()},
        {"staff_id"},
        {}};
    return t;
}

const db::Table& StaffGitHubRepo::table() {
    // Defaults are given as SQL text, which is why the one for publish_mode carries its own
    // quotes.
    static const db::Table t{
        "staff_github_repos",
        {col::id(),
         {"staff_id", "bigint unsigned", true, {}, false, "staffId"},
         {"owner_login", "varchar(128)", true, {}, false, "ownerLogin"},
         {"repo_name", "varchar(128)", true, {}, false, "repoName"},
         {"repo_html_url", "varchar(512)", true, {}, false, "repoHtmlUrl"},
         {"exam_room_id", "bigint unsigned", false, {}, false, "examRoomId", JsonMode::omit_empty},
         {"submission_id",
          "bigint unsigned",
          false,
          {},
          false,
          "submissionId",
          JsonMode::omit_empty},
         {"student_label", "varchar(255)", false, {}, false, "studentLabel", JsonMode::omit_empty},
         {"publish_mode", "varchar(16)", true, "'room'", false, "publishMode"},
         col::created_at(),
         col::updated_at()},
        {"id"},
        {{"idx_staff_github_repos_staff_id", false, {"staff_id"}},
         {"idx_staff_github_repos_exam_room_id", false, {"exam_room_id"}},
         {"idx_staff_github_repos_submission_id", false, {"submission_id"}}}};
    return t;
}

boost::json::object to_json(const StaffGitHubRepo& repo) {
    boost::json::object stored = db::to_json(repo);
    if (repo.exam_room_name.empty()) return stored;

    // The stored keys come in column order, but examRoomId itself may be
    // absent; so the name goes before the first key of a later column.
    const auto& columns = StaffGitHubRepo::table().columns;
    // A key that matches no column yields columns.size(), which ranks it after every real column.
    auto column_index = [&](std::string_view json) {
        std::size_t i = 0;
        while (i < columns.size() && columns[i].json != json) ++i;
        return i;
    };
    // This is 5 with the present list; submissionId is 6, studentLabel 7 and publishMode 8.
    const std::size_t room = column_index("examRoomId");

    boost::json::object out;
    out.reserve(stored.size() + 1);
    bool placed = false;
    for (auto& kv : stored) {
        // With examRoomId left out, the keys up to repoHtmlUrl (4) are copied first and the name
        // goes in before whichever later key comes next, for example publishMode (8 > 5). The flag
        // limits this to one insertion.
        if (!placed && column_index(kv.key()) > room) {
            out["examRoomName"] = repo.exam_room_name;
            placed = true;
        }
        out[kv.key()] = std::move(kv.value());
    }
    // No key ranked after the room, so the name closes the object instead of being lost.
    if (!placed) out["examRoomName"] = repo.exam_room_name;
    return out;
}

}  // namespace tavrin::models
