// The operations the server performs on GitHub with a staff member's access
// token. Plain calls that give a result or GitHub's words as the error text;
// they hold no state. The token goes only into the Authorization header.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavrin::github {

// GitHub's REST interface at api_base_url(): headers Authorization, Accept
// and X-GitHub-Api-Version (the last left out when `api_version` is false).
// Status 300 or above gives GitHub's `message`, else "GitHub API lỗi (%d)".
Status githubJSON(const std::string& token, std::string_view method, const std::string& url,
                  const boost::json::value* body = nullptr, boost::json::value* result = nullptr);

// The API address of a repository path: owner and repository trimmed and
// escaped as path segments, then `suffix` as given.
std::string githubRepoAPI(std::string_view owner, std::string_view repo, std::string_view suffix);
// One path segment, "/" included, percent-escaped.
std::string path_escape(std::string_view segment);

Result<std::string> githubGetUser(const std::string& token);

struct FetchedRepo {
    std::string html_url;
    std::string default_branch;  // "main" when GitHub gave none
    bool found = false;
};
// Never an error: anything but a 200 with an address is "not found".
FetchedRepo githubFetchRepo(const std::string& token, std::string_view owner,
                            std::string_view repo);

struct CreatedRepo {
    std::string name;
    std::string html_url;
};
inline constexpr std::string_view kCreatedRepoDescription = "Bài nộp phòng thi — Tavrin";
// Created in the token's own account, with a first commit (auto_init).
Result<CreatedRepo> githubCreateRepo(const std::string& token, std::string_view name,
                                     bool is_private);

// A repository that is already gone counts as deleted.
Status githubDeleteRepo(const std::string& token, std::string_view owner, std::string_view repo);

struct ListedRepo {
    std::string name, full_name, html_url, description, created_at, updated_at;
    bool is_private = false;
};
// Up to ten pages of 100, most recently updated first.
Result<std::vector<ListedRepo>> githubListUserRepos(const std::string& token);

struct BranchTip {
    std::string commit_sha, tree_sha;
};
// None when the branch does not exist (404) or the repository has no commit
// yet (409); any other failure is an error.
Result<std::optional<BranchTip>> githubBranchTip(const std::string& token, std::string_view owner,
                                                 std::string_view repo, std::string_view branch);

Result<std::string> githubCreateBlob(const std::string& token, std::string_view owner,
                                     std::string_view repo, std::string_view bytes);

struct TreeEntry {
    std::string path, sha;
};
Result<std::string> githubCreateTree(const std::string& token, std::string_view owner,
                                     std::string_view repo, std::string_view base_tree,
                                     const std::vector<TreeEntry>& entries);
Result<std::string> githubCreateCommit(const std::string& token, std::string_view owner,
                                       std::string_view repo, std::string_view tree,
                                       std::string_view parent, std::string_view message);
// An existing branch is fast-forwarded; a missing one is created. Never
// with force.
Status githubUpdateBranchRef(const std::string& token, std::string_view owner,
                             std::string_view repo, std::string_view branch,
                             std::string_view commit, bool branch_exists);

// A file to push whose content is read only when its blob is made, in
// pieces handed to the sink, so a large publish never holds more than the
// request body of one file.
using ContentSink = std::function<void(std::string_view piece)>;
struct PushFile {
    std::string path;
    std::uint64_t size = 0;  // expected bytes, to size the request body once
    std::function<Status(const ContentSink& sink)> read;
};

struct PushOutcome {
    std::string branch_url;
    std::vector<std::string> warnings;
    std::optional<Error> error;  // the warnings stand either way
};
// One commit on top of the branch (files of the branch that are not in the
// set stay); blobs that fail (reading included) become warnings. A branch
// that does not exist gets a root commit; a tip that cannot be read ends the
// push before any blob is sent.
PushOutcome githubPushFiles(const std::string& token, std::string_view owner, std::string_view repo,
                            std::string_view branch, const std::vector<PushFile>& files,
                            std::string_view message);

}  // namespace tavrin::github
