// Pure rules of GitHub names and addresses: repository names, repository
// addresses, the candidate names of a room's or a student's repository, the
// scope check and the registry key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavrin::github {

// Lower case a-z, 0-9, "-" and "."; blanks and "_" become "-"; other
// characters (accented letters included) are dropped; at most 90
// characters; "exam-repo" when nothing is left.
std::string trimGitHubRepoName(std::string_view name);

struct RepoRef {
    std::string owner, name;
};

// Reads "owner/name" out of a web address on `web_base` (with or without
// scheme, ".git", extra path pieces) or out of the bare "owner/name".
Result<RepoRef> parseGitHubRepo(std::string_view text, std::string_view web_base);

// Whether GitHub's refusal of a creation says that the name is taken.
bool isGitHubRepoNameTaken(std::string_view error);

// True when one of the scope pieces (split at blanks and commas, case
// ignored) is exactly delete_repo.
bool githubScopeAllowsDelete(std::string_view scope);

// owner/name in lower case: repositories are the same whatever the case.
std::string repoMetaKey(std::string_view owner, std::string_view name);

// The base of a room's repository names, from the room's name already
// cleaned as a path part (sanitizePathPart).
std::string examGitRepoBaseName(std::string_view cleaned_room_name, std::uint64_t room_id);

// Candidate names, in the order they are tried, each in repository-name form.
std::vector<std::string> examGitRepoNameCandidates(std::string_view base, std::uint64_t room_id);
std::vector<std::string> studentGitRepoNameCandidates(std::string_view student_folder,
                                                      std::uint64_t room_id,
                                                      std::int64_t student_rk_id);

// Percent-escaping as for a query component: unreserved characters stay,
// a blank becomes "+", every other byte %XX.
std::string query_escape(std::string_view s);

// The branch page on the web host (not escaped).
std::string branch_page_url(std::string_view web_base, std::string_view owner,
                            std::string_view repo, std::string_view branch);

}  // namespace tavrin::github
