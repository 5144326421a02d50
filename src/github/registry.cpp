/*
 * Keeps the database rows that link a staff member's GitHub repositories to the rooms and
 * submissions published into them, and uses those rows to list and delete the account's
 * repositories. A publish writes a row; later lookups take the newest row or test that a matching
 * one exists, and the listing joins the rows to GitHub's answer through repoMetaKey. Deletion asks
 * GitHub first and touches the registry and the saved addresses only once GitHub has accepted. No
 * state is kept in memory between calls. A failed registry read looks like missing rows; only
 * GitHub's own failures reach the caller as errors.
 */
#include "github/registry.hpp"

#include <fmt/format.h>

#include <map>

#include "core/text.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "github/api.hpp"
#include "github/names.hpp"
#include "github/transport.hpp"

namespace tavrin::github {

using models::StaffGitHubRepo;

namespace {

// The condition is pasted into the SQL as it stands, so it must be fixed text whose "?" marks
// match the order of the params. Rows with the same created_at are told apart by id, the higher
// one winning.
std::optional<StaffGitHubRepo> newest(db::Database& db, std::string_view where,
                                      const db::Params& params) {
    auto rows = db::find<StaffGitHubRepo>(
        db, "WHERE " + std::string(where) + " ORDER BY created_at DESC, id DESC LIMIT 1", params);
    // A failed read and an empty one look the same to the caller.
    if (!rows || rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// As in newest, the condition becomes part of the SQL, so values belong in the params. A failed
// query counts as "does not exist".
bool exists(db::Database& db, std::string_view where, const db::Params& params) {
    auto rows = db.query(
        "SELECT 1 FROM staff_github_repos WHERE " + std::string(where) + " LIMIT 1", params);
    return rows && !rows->empty();
}

// A failed clear leaves an address to a repository that is gone; the next
// publish of the room or submission finds it stale and clears it.
void clear_addresses(db::Database& db, std::string_view table, std::string_view where,
                     const db::Params& params) {
    (void)db::update_columns(db, table,
                             {{"git_repo_url", std::string()}, {"git_publish_url", std::string()}},
                             where, params, table == "exam_rooms");
}

}  // namespace

// Replaces the old row as a whole rather than merging into it: the room, submission, label and
// mode of an earlier publish to the same repository are lost unless the new record carries them
// too.
void recordStaffGitHubRepo(db::Database& db, const RepoRecord& r) {
    StaffGitHubRepo row;
    row.staff_id = r.staff_id;
    // Owner and name are trimmed before both the delete and the insert, so " octo " and "octo"
    // replace the same row.
    row.owner_login = std::string(trim_ascii_space(r.owner));
    row.repo_name = std::string(trim_ascii_space(r.name));
    row.repo_html_url = r.html_url;
    // Tested before anything is deleted, so an incomplete record leaves an earlier row in place.
    if (row.staff_id == 0 || row.owner_login.empty() || row.repo_name.empty() ||
        row.repo_html_url.empty())
        return;
    row.publish_mode = std::string(r.publish_mode);
    row.student_label = r.label;
    row.exam_room_id = r.exam_room_id;
    row.submission_id = r.submission_id;
    // Never fails a publish that GitHub accepted: a row that is missing
    // only loses the listing's room and label (a created repository is
    // still marked by its description), and the room's saved address still
    // finds the repository again.
    (void)db::remove<StaffGitHubRepo>(db, "staff_id = ? AND owner_login = ? AND repo_name = ?",
                                      {row.staff_id, row.owner_login, row.repo_name});
    (void)db::insert(db, row);
}

std::unordered_map<std::string, RepoMeta> buildRepoMetaMap(db::Database& db,
                                                           std::uint64_t staff_id) {
    std::unordered_map<std::string, RepoMeta> out;
    // The order matters: rows that share a key overwrite each other in the map below, so the one
    // with the highest id is kept.
    auto rows = db::find<StaffGitHubRepo>(db, "WHERE staff_id = ? ORDER BY id", {staff_id});
    if (!rows) return out;
    // Room names already looked up in this build, so ten repositories of one room cost one query,
    // not ten.
    std::map<std::uint64_t, std::string> room_names;
    for (const auto& r : *rows) {
        RepoMeta m{r.publish_mode, r.exam_room_id, {}, r.student_label};
        if (r.exam_room_id) {
            auto it = room_names.find(*r.exam_room_id);
            if (it == room_names.end()) {
                std::string name;
                auto q = db.query("SELECT name FROM exam_rooms WHERE id = ?", {*r.exam_room_id});
                // The name stays empty when the room is gone or the query failed. The empty name
                // is remembered as well, so the same room is not asked for again.
                if (q && !q->empty()) name = db::as_string(q->rows[0][0]);
                it = room_names.emplace(*r.exam_room_id, std::move(name)).first;
            }
            m.exam_room_name = it->second;
        }
        out[repoMetaKey(r.owner_login, r.repo_name)] = std::move(m);
    }
    return out;
}

// The update matches on the saved URL as well as the id, so a room or submission that has since
// been published to another repository keeps its newer address.
void clearLinkedGitURLs(db::Database& db, const StaffGitHubRepo& row) {
    // recordStaffGitHubRepo stores the URL untrimmed, and the comparison in SQL is with the
    // trimmed text.
    std::string url(trim_ascii_space(row.repo_html_url));
    if (url.empty()) return;
    // The mode is tested because a per-student row may carry a room id too, and deleting one
    // student's repository must not empty the address of the whole room.
    if (row.exam_room_id && row.publish_mode == kModeRoom)
        clear_addresses(db, "exam_rooms", "id = ? AND git_repo_url = ?", {*row.exam_room_id, url});
    // Not an "else": the submission is handled by its id alone, whatever the mode of the row.
    if (row.submission_id)
        clear_addresses(db, "exam_submissions", "id = ? AND git_repo_url = ?",
                        {*row.submission_id, url});
}

std::optional<StaffGitHubRepo> newest_room_repo(db::Database& db, std::uint64_t staff_id,
                                                std::uint64_t room_id) {
    // The mode keeps out per-student rows that carry the same room id.
    return newest(db, "staff_id = ? AND exam_room_id = ? AND publish_mode = ?",
                  {staff_id, room_id, std::string(kModeRoom)});
}

std::optional<StaffGitHubRepo> newest_submission_repo(db::Database& db, std::uint64_t staff_id,
                                                      std::uint64_t submission_id) {
    return newest(db, "staff_id = ? AND submission_id = ? AND publish_mode = ?",
                  {staff_id, submission_id, std::string(kModeStudent)});
}

// Owner and name are compared as given, while recordStaffGitHubRepo stores them trimmed, so they
// should come without outer spaces.
bool githubRepoTrackedForRoom(db::Database& db, std::uint64_t staff_id, std::string_view owner,
                              std::string_view name, std::uint64_t room_id) {
    return exists(
        db,
        "staff_id = ? AND owner_login = ? AND repo_name = ? AND exam_room_id = ? AND "
        "publish_mode = ?",
        {staff_id, std::string(owner), std::string(name), room_id, std::string(kModeRoom)});
}

// The same test as githubRepoTrackedForRoom, with the submission id and the student mode in place
// of the room's.
bool githubRepoTrackedForSubmission(db::Database& db, std::uint64_t staff_id,
                                    std::string_view owner, std::string_view name,
                                    std::uint64_t submission_id) {
    return exists(db,
                  "staff_id = ? AND owner_login = ? AND repo_name = ? AND submission_id = ? AND "
                  "publish_mode = ?",
                  {staff_id, std::string(owner), std::string(name), submission_id,
                   std::string(kModeStudent)});
}

// Works by position, without parsing the date. A time ending in "07:08:09.250+00:00" keeps its
// first 19 characters, loses ".250" and ends in "07:08:09Z"; with "+02:00" it would end in
// "07:08:09+02:00".
std::string whole_second_time(std::string_view t) {
    if (t.empty()) return "0001-01-01T00:00:00Z";
    // Date and time take 19 characters and the zone at least one more. Text of another shape is
    // returned whole rather than cut in the wrong place.
    if (t.size() < 20 || t[10] != 'T') return std::string(t);
    std::string out(t.substr(0, 19));
    std::string_view zone = t.substr(19);
    if (zone.starts_with('.')) {
        // Starts after the dot and stops at the first character that is not a digit, which is
        // where the zone begins.
        std::size_t i = 1;
        while (i < zone.size() && zone[i] >= '0' && zone[i] <= '9') ++i;
        zone.remove_prefix(i);
    }
    // Gives UTC a single spelling; other offsets stay as they are.
    if (zone == "+00:00" || zone == "-00:00" || zone == "z") zone = "Z";
    return out + std::string(zone);
}

// GitHub's listing decides which repositories appear and the registry only adds to them. If the
// registry cannot be read, the list is still returned, without room names and labels.
Result<std::vector<ListedRepoItem>> list_repos(db::Database& db, std::uint64_t staff_id,
                                               const std::string& token, const std::string& login) {
    auto repos = githubListUserRepos(token);
    if (!repos) return repos.error();
    auto meta = buildRepoMetaMap(db, staff_id);
    std::vector<ListedRepoItem> out;
    out.reserve(repos->size());
    for (auto& r : *repos) {
        ListedRepoItem item;
        auto slash = r.full_name.find('/');
        // "octo/demo" gives the owner "octo"; a full name without a slash is taken to belong to
        // the account itself.
        item.owner_login = slash == std::string::npos ? login : r.full_name.substr(0, slash);
        item.repo_name = r.name;
        // Plain "owner/name" text, which targets_from_texts can split again. The registry lookup
        // below uses repoMetaKey instead.
        item.key = item.owner_login + "/" + r.name;
        item.html_url = r.html_url;
        item.is_private = r.is_private;
        item.created_at = whole_second_time(r.created_at);
        item.updated_at = whole_second_time(r.updated_at);
        item.from_tavrin = to_lower_ascii(r.description).find("tavrin") != std::string::npos;
        if (auto it = meta.find(repoMetaKey(item.owner_login, r.name)); it != meta.end()) {
            item.meta = it->second;
            // A registry row is enough to mark the repository, even when its description does not
            // contain the word.
            item.from_tavrin = true;
        }
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<RepoTarget> targets_from_texts(const std::vector<std::string>& texts) {
    std::vector<RepoTarget> out;
    for (const auto& t : texts) {
        std::string_view s = trim_ascii_space(t);
        auto slash = s.find('/');
        if (slash == std::string_view::npos) continue;
        RepoTarget target{std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
        // Texts such as "/demo" or "octo/" are dropped without notice, so the result can be
        // shorter than the input.
        if (!target.owner.empty() && !target.name.empty()) out.push_back(std::move(target));
    }
    return out;
}

std::vector<RepoTarget> targets_from_ids(db::Database& db, std::uint64_t staff_id,
                                         const std::vector<std::uint64_t>& ids) {
    std::vector<RepoTarget> out;
    // Without this the query would contain "IN ()", which is not standard SQL.
    if (ids.empty()) return out;
    std::string marks;
    // The staff id goes first because its "?" comes first in the query. Three ids then give "?, ?,
    // ?" and four params in all.
    db::Params params{staff_id};
    for (auto id : ids) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(id);
    }
    // Ids that belong to another staff member are left out silently by the staff_id condition, and
    // an id given twice yields one target.
    auto rows = db::find<StaffGitHubRepo>(
        db, "WHERE staff_id = ? AND id IN (" + marks + ") ORDER BY id", params);
    if (!rows) return out;
    for (auto& r : *rows) out.push_back({r.owner_login, r.repo_name});
    return out;
}

// Takes the targets one by one, and a failure does not stop the rest. Each target ends up either
// in the count or in the failures, so the two add up to the number of targets.
BulkDeleteOutcome delete_repos(db::Database& db, std::uint64_t staff_id, const std::string& token,
                               const std::vector<RepoTarget>& targets) {
    BulkDeleteOutcome out;
    for (const auto& t : targets) {
        if (auto st = githubDeleteRepo(token, t.owner, t.name); !st) {
            out.failures.push_back(t.name + ": " + st.error().message);
            continue;
        }
        // Counted as soon as GitHub accepts, whatever becomes of the registry steps below.
        ++out.deleted;
        // Only addresses that the caller's own registry row links to this
        // repository are cleared; rooms and submissions of others (or not
        // recorded) keep theirs. A failed read or write here leaves an
        // address to a repository that is gone: the next publish finds it
        // stale and clears it (ensure_repo, step 1).
        auto row = db::first<StaffGitHubRepo>(
            db, "staff_id = ? AND owner_login = ? AND repo_name = ?", {staff_id, t.owner, t.name});
        // The first test catches a failed read, the second a repository with no row for this staff
        // member.
        if (!row || !*row) continue;
        // A row left behind names a repository that is gone: the listing
        // never shows it (GitHub does not list it) and a publish that
        // finds it checks the repository first.
        (void)db::remove<StaffGitHubRepo>(db, "id = ?", {(*row)->id});
        // Works from the copy read above, so it does not matter that the row itself has just been
        // removed.
        clearLinkedGitURLs(db, **row);
    }
    return out;
}

}  // namespace tavrin::github
