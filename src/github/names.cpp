/*
 * Turns free text into GitHub repository names and addresses, without state or I/O.
 * trimGitHubRepoName is the common gate: the candidate builders pass each name through it by way
 * of add_unique, so callers get an ordered list of valid, distinct names. parseGitHubRepo goes the
 * other way, from an address back to owner and name, and keeps their case, while repoMetaKey
 * lowers it.
 */
#include "github/names.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"

namespace tavrin::github {

namespace {

constexpr std::size_t kMaxRepoName = 90;

// Strips the given characters from both ends only; those in the middle stay. Text made up of
// nothing else gives an empty view. The result points into the argument, so it must not outlive
// it.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
    auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

// Searches from the start after each replacement, so longer runs shrink fully: "a---b" becomes
// "a--b", then "a-b".
void collapse_dashes(std::string& s) {
    std::size_t at;
    while ((at = s.find("--")) != std::string::npos) s.replace(at, 2, "-");
}

void add_unique(std::vector<std::string>& out, std::string name) {
    // Normalising before the comparison matters because different inputs can end up equal. With a
    // 90-character base, the cut removes a suffix such as "-exam-7" and the name falls back to the
    // base, which is then not added twice.
    name = trimGitHubRepoName(name);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
}

}  // namespace

std::string trimGitHubRepoName(std::string_view name) {
    std::string lower = to_lower_ascii(trim_ascii_space(name));
    std::string kept;
    for (char c : lower) {
        // Separators are mapped before the filter, which would otherwise drop them and join the
        // words. "Toán 10_A" becomes "ton-10-a": the bytes of the accented letter match no range.
        if (c == ' ' || c == '_') c = '-';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
            kept.push_back(c);
    }
    collapse_dashes(kept);
    std::string out(trim_chars(kept, "-."));
    // The cut can leave a dash or dot at the new end, hence the second trim: 89 letters followed
    // by "-x" are cut after the dash and end up as 89 characters.
    if (out.size() > kMaxRepoName) out = std::string(trim_chars(out.substr(0, kMaxRepoName), "-."));
    if (out.empty()) out = "exam-repo";
    return out;
}

Result<RepoRef> parseGitHubRepo(std::string_view text, std::string_view web_base) {
    std::string_view s = trim_ascii_space(text);
    if (s.ends_with(".git")) s.remove_suffix(4);
    std::string_view host = web_base;
    for (std::string_view scheme : {"https://", "http://"})
        if (host.starts_with(scheme)) host.remove_prefix(scheme.size());
    // The host stands without its scheme here, so an address matches whichever scheme web_base
    // has. Bare "owner/name" matches no prefix and passes on unchanged.
    const std::string prefixes[] = {"https://" + std::string(host) + "/",
                                    "http://" + std::string(host) + "/", std::string(host) + "/"};
    for (const auto& p : prefixes) {
        if (s.starts_with(p)) {
            s.remove_prefix(p.size());
            break;
        }
    }
    s = trim_chars(s, "/");
    auto slash = s.find('/');
    if (slash != std::string_view::npos) {
        std::string_view owner = s.substr(0, slash);
        std::string_view rest = s.substr(slash + 1);
        // Only the piece up to the next slash is the name: "org/repo/tree/main" gives org and
        // repo. An empty piece, as in "org//repo", is refused.
        std::string_view name = rest.substr(0, rest.find('/'));
        if (!owner.empty() && !name.empty()) return RepoRef{std::string(owner), std::string(name)};
    }
    return make_error("URL GitHub không hợp lệ (vd: " + std::string(web_base) + "/org/repo)");
}

bool isGitHubRepoNameTaken(std::string_view error) {
    std::string e = to_lower_ascii(error);
    return e.find("name already exists") != std::string::npos ||
           (e.find("\"code\":\"custom\"") != std::string::npos &&
            e.find("name") != std::string::npos);
}

bool githubScopeAllowsDelete(std::string_view scope) {
    std::string s = to_lower_ascii(trim_ascii_space(scope));
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t end = s.find_first_of(" ,\t\n\r\v\f", i);
        if (end == std::string::npos) end = s.size();
        // Compares whole pieces, so a longer scope that merely contains the word does not count.
        // In "repo,delete_repo" the first piece ends at 4 and the next starts at 5.
        if (std::string_view(s).substr(i, end - i) == "delete_repo") return true;
        i = end + 1;
    }
    return false;
}

std::string repoMetaKey(std::string_view owner, std::string_view name) {
    return to_lower_ascii(owner) + "/" + to_lower_ascii(name);
}

std::string examGitRepoBaseName(std::string_view cleaned_room_name, std::uint64_t room_id) {
    // The cleaned name never holds the characters the path-part cleaning
    // removes, so only blanks and "_" are left to turn into "-".
    std::string s = to_lower_ascii(cleaned_room_name);
    for (char& c : s)
        if (c == ' ' || c == '_') c = '-';
    s = std::string(trim_chars(s, "-."));
    collapse_dashes(s);
    // Tested before trimGitHubRepoName, which would give each such room the same "exam-repo"; room
    // 7 gets "exam-7" instead.
    if (s.empty()) s = fmt::format("exam-{}", room_id);
    return trimGitHubRepoName(s);
}

std::vector<std::string> examGitRepoNameCandidates(std::string_view base, std::uint64_t room_id) {
    std::vector<std::string> out;
    // For base "toan" and room 7 the order is toan, toan-exam-7, toan-7, exam-7, then
    // toan-exam-7-2 up to toan-exam-7-20.
    add_unique(out, std::string(base));
    add_unique(out, fmt::format("{}-exam-{}", base, room_id));
    add_unique(out, fmt::format("{}-{}", base, room_id));
    add_unique(out, fmt::format("exam-{}", room_id));
    for (int i = 2; i <= 20; ++i) add_unique(out, fmt::format("{}-exam-{}-{}", base, room_id, i));
    return out;
}

std::vector<std::string> studentGitRepoNameCandidates(std::string_view student_folder,
                                                      std::uint64_t room_id,
                                                      std::int64_t student_rk_id) {
    const std::string f = trimGitHubRepoName(to_lower_ascii(student_folder));
    std::vector<std::string> out;
    add_unique(out, f);
    add_unique(out, fmt::format("{}-exam-{}", f, room_id));
    add_unique(out, fmt::format("{}-{}", f, student_rk_id));
    add_unique(out, fmt::format("exam-{}-{}", room_id, student_rk_id));
    for (int i = 2; i <= 10; ++i) add_unique(out, fmt::format("{}-{}", f, i));
    return out;
}

std::string query_escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char shifted by 4 would index outside kHex. "é" in
    // UTF-8 is C3 A9 and becomes "%C3%A9".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string branch_page_url(std::string_view web_base, std::string_view owner,
                            std::string_view repo, std::string_view branch) {
    return fmt::format("{}/{}/{}/tree/{}", web_base, owner, repo, branch);
}

}  // namespace tavrin::github
