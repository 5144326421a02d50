// The registry of repositories the server created or published to for each
// staff member, and the addresses on rooms and submissions that point to
// them. Registry writes never fail a publish: their failures are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "models/github.hpp"

namespace tavrin::github {

inline constexpr std::string_view kModeRoom = "room";
inline constexpr std::string_view kModeStudent = "student";

struct RepoRecord {
    std::uint64_t staff_id = 0;
    std::string owner, name, html_url;
    std::string_view publish_mode;
    std::string label;
    std::optional<std::uint64_t> exam_room_id, submission_id;
};
// Replaces any earlier row of the same staff member, owner and name.
void recordStaffGitHubRepo(db::Database& db, const RepoRecord& r);

struct RepoMeta {
    std::string publish_mode;
    std::optional<std::uint64_t> exam_room_id;
    std::string exam_room_name, student_label;
};
// By repoMetaKey; a failed read gives none.
std::unordered_map<std::string, RepoMeta> buildRepoMetaMap(db::Database& db,
                                                           std::uint64_t staff_id);

// Empties the room's or submission's addresses that still point to the
// row's repository.
void clearLinkedGitURLs(db::Database& db, const models::StaffGitHubRepo& row);

// The newest row of a room (mode "room") or of a submission (mode "student").
std::optional<models::StaffGitHubRepo> newest_room_repo(db::Database& db, std::uint64_t staff_id,
                                                        std::uint64_t room_id);
std::optional<models::StaffGitHubRepo> newest_submission_repo(db::Database& db,
                                                              std::uint64_t staff_id,
                                                              std::uint64_t submission_id);
bool githubRepoTrackedForRoom(db::Database& db, std::uint64_t staff_id, std::string_view owner,
                              std::string_view name, std::uint64_t room_id);
bool githubRepoTrackedForSubmission(db::Database& db, std::uint64_t staff_id,
                                    std::string_view owner, std::string_view name,
                                    std::uint64_t submission_id);

// Listing and bulk deletion of the account's repositories.
struct ListedRepoItem {
    std::string key, owner_login, repo_name, html_url;
    bool is_private = false;
    std::optional<RepoMeta> meta;
    std::string created_at, updated_at;
    bool from_tavrin = false;
};

// Every repository of the account, marked and described from the registry.
Result<std::vector<ListedRepoItem>> list_repos(db::Database& db, std::uint64_t staff_id,
                                               const std::string& token, const std::string& login);

struct RepoTarget {
    std::string owner, name;
};
// Texts "owner/name" split at the first "/"; others skipped.
std::vector<RepoTarget> targets_from_texts(const std::vector<std::string>& texts);
// The caller's own registry rows among `ids`.
std::vector<RepoTarget> targets_from_ids(db::Database& db, std::uint64_t staff_id,
                                         const std::vector<std::uint64_t>& ids);

struct BulkDeleteOutcome {
    int deleted = 0;
    std::vector<std::string> failures;
};
BulkDeleteOutcome delete_repos(db::Database& db, std::uint64_t staff_id, const std::string& token,
                               const std::vector<RepoTarget>& targets);

// GitHub's time as RFC 3339 in whole seconds, in the zone GitHub gave.
std::string whole_second_time(std::string_view github_time);

}  // namespace tavrin::github
