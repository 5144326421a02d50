/*
 * Publishes exam submissions to GitHub, either a room as one repository with a folder per student
 * (publish_room) or one repository per student (publish_students). Both gather files, find or
 * create a repository, push, save the addresses and record the repository in the registry, in that
 * order, so a failed push saves no new address. Both repository searches run through ensure_repo
 * and differ only in the RepoSearch they give it. RoomPublishClaim offers a lease per room, which
 * the publish functions do not take themselves.
 */
#include "github/publish.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "core/text.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "exams/layout.hpp"
#include "github/names.hpp"
#include "github/registry.hpp"
#include "github/transport.hpp"

namespace tavrin::github {

namespace fs = std::filesystem;
using models::ExamRoom;

namespace {

constexpr std::string_view kNothingToPublish = "không có file bài nộp hợp lệ để đẩy";

// Used for owner and repository names, which GitHub treats as the same whatever their case.
bool iequals(std::string_view a, std::string_view b) {
    return to_lower_ascii(a) == to_lower_ascii(b);
}

// Goes into the last-resort repository names, so that a later attempt gets a different name from
// an earlier one.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Streams an entry's content to the sink in pieces.
Status read_entry(const exams::ZipEntryRef& ref, const ContentSink& sink) {
    auto reader = exams::EntryReader::open(ref);
    if (!reader) return reader.error();
    // One 64 KiB buffer is reused for the whole entry, so memory use does not grow with the file.
    // The view given to the sink holds only until the sink returns; the next read overwrites it.
    std::string buf(64 * 1024, '\0');
    for (;;) {
        auto n = (*reader)->read(buf.data(), buf.size());
        if (!n) return n.error();
        if (*n == 0) return {};
        sink(std::string_view(buf.data(), *n));
    }
}

// A found repository: its name as its address says, else the name asked for.
EnsuredRepo found_repo(const FetchedRepo& f, std::string_view asked) {
    auto ref = parseGitHubRepo(f.html_url, web_base_url());
    return {ref ? ref->name : trimGitHubRepoName(asked), f.html_url};
}

// Clears a stale saved address. A failure leaves it in place: this publish
// goes on without it, and the next one finds it stale again.
void clear_addresses(db::Database& db, std::string_view table, std::uint64_t id) {
    (void)db::update_columns(db, table,
                             {{"git_repo_url", std::string()}, {"git_publish_url", std::string()}},
                             "id = ?", {id}, table == "exam_rooms");
}

// Used for the folder inside a room's repository, the base of a student's repository names and the
// warnings, so all of them call the student the same.
std::string student_folder(const exams::SubmissionRow& row) {
    return exams::studentSubmissionFolder(row.student_code, row.full_name);
}

}  // namespace

Result<std::shared_ptr<RoomPublishClaim>> RoomPublishClaim::take(db::Database& db,
                                                                 std::uint64_t room_id) {
    // Three outcomes must be told apart: an error when the lease could not be asked for, a null
    // pointer inside a successful result when it was not obtained, and a claim that owns the
    // lease. Callers have to test the pointer as well as the result.
    auto held = lease::Held::take(db, "publish:room:" + std::to_string(room_id),
                                  lease::claim_holder(), kPublishLeaseTtl);
    if (!held) return held.error();
    if (!*held) return std::shared_ptr<RoomPublishClaim>();
    return std::make_shared<RoomPublishClaim>(std::move(*held));
}

// Builds the list of files to push without loading their contents: each PushFile carries its path,
// its size and a function that streams the entry when called. A problem with one submission or
// entry becomes a warning and the rest goes on, so an empty file list is the only sign that
// nothing is usable. The submission files must stay in place until the push is over.
LazyFileSet collect_publish_files(const std::vector<exams::SubmissionRow>& rows,
                                  bool student_folders) {
    LazyFileSet out;
    // Holds indexes rather than pointers, because files may move its elements when it grows.
    std::map<std::string, std::size_t> at;  // destination → index in files
    exams::FolderNames folders;
    exams::BundleLimits limits;
    // Declared outside the loop and passed by address for each row, so one total can run across
    // all archives instead of starting afresh with each.
    std::uint64_t budget = limits.total_bytes;
    for (const auto& row : rows) {
        std::error_code ec;
        // The error_code overload does not throw, so a path that cannot be examined is treated
        // like a missing file and costs only this row.
        if (!fs::is_regular_file(row.sub.file_path, ec)) {
            out.warnings.push_back(
                fmt::format("bài SV {}: không tìm thấy file", row.sub.student_rk_id));
            continue;
        }
        // With student folders each path starts with the student's folder, which keeps equal file
        // names of two students apart. Without them the prefix is empty and files land at the root
        // of the repository.
        const std::string prefix = student_folders ? folders.take(student_folder(row)) : "";
        auto add = [&](const std::string& dest, const exams::ZipEntryRef& ref) -> Status {
            // An oversized entry is reported as a warning and answered with success, so that it
            // does not count as a failure of the whole archive.
            if (ref.size > exams::kPublishEntryLimit) {
                out.warnings.push_back(dest + ": file quá lớn (>100MB), bỏ qua");
                return {};
            }
            // The lambda captures ref by copy because it runs during the push, long after the
            // reference passed to add has gone.
            PushFile file{dest, ref.size,
                          [ref](const ContentSink& sink) { return read_entry(ref, sink); }};
            // A later entry with the same destination replaces the earlier one in its old
            // position. After a.txt, b.txt and a.txt again, files holds two items and the new
            // a.txt is at index 0.
            if (auto it = at.find(dest); it != at.end()) {
                out.files[it->second] = std::move(file);
            } else {
                at.emplace(dest, out.files.size());
                out.files.push_back(std::move(file));
            }
            return {};
        };
        auto notes =
            exams::copySubmissionZipEntries(row.sub.file_path, prefix, add, limits, &budget);
        // Entries added before the archive failed stay in the set; the failure itself is only
        // noted.
        if (!notes) {
            out.warnings.push_back(prefix + ": " + notes.error().message);
            continue;
        }
        for (auto& n : *notes) out.warnings.push_back(std::move(n));
    }
    return out;
}

// Returns the first repository that one of four steps yields, going from the most specific
// knowledge to the least. The steps know nothing of rooms or submissions: what differs between
// them comes in through the callbacks and texts of RepoSearch. Each repository returned belongs to
// the connected login, since steps 1 and 2 compare the owner and the others look up or create with
// this token.
Result<EnsuredRepo> ensure_repo(const std::string& token, const std::string& login,
                                const RepoSearch& search) {
    // 1. The saved address, when it names a repository of this account.
    std::string saved(trim_ascii_space(search.saved_url));
    if (!saved.empty()) {
        auto ref = parseGitHubRepo(saved, web_base_url());
        // The staff member may have connected another account since the address was saved. Such an
        // address is passed over but not cleared, because it is not stale, only out of reach for
        // this login.
        if (ref && iequals(ref->owner, login)) {
            auto f = githubFetchRepo(token, ref->owner, trimGitHubRepoName(ref->name));
            if (f.found) return found_repo(f, ref->name);
            search.clear_stale();
            saved.clear();
        }
    }
    // 2. The newest registry row.
    if (auto row = search.newest_registered(); row && iequals(row->owner_login, login)) {
        auto f = githubFetchRepo(token, row->owner_login, row->repo_name);
        if (f.found) return found_repo(f, row->repo_name);
    }
    // 3. The candidates: free names are created; taken ones used only when
    // they are this room's or this submission's.
    std::optional<RepoRef> saved_ref;
    if (!saved.empty())
        if (auto ref = parseGitHubRepo(saved, web_base_url())) saved_ref = *ref;
    // Existing under this login is not enough for a name to be used. Unless it can be tied to this
    // room or submission the loop moves on, which keeps submissions out of an unrelated repository
    // of the same account.
    for (const auto& name : search.candidates) {
        auto f = githubFetchRepo(token, login, name);
        if (!f.found) {
            auto created = githubCreateRepo(token, name, true);
            if (created) return EnsuredRepo{created->name, created->html_url};
            // The name can be refused although the fetch did not find it, and then the next
            // candidate may still work. Any other refusal is not about the name, so it ends the
            // search at once.
            if (isGitHubRepoNameTaken(created.error().message)) continue;
            return created.error();
        }
        const bool matches_saved =
            saved_ref && iequals(saved_ref->owner, login) && iequals(saved_ref->name, name);
        if (matches_saved || search.tracked(name)) return found_repo(f, name);
    }
    // 4. A name nobody has.
    auto created = githubCreateRepo(token, search.last_resort_name, true);
    if (!created) return make_error(search.last_resort_error + created.error().message);
    return EnsuredRepo{created->name, created->html_url};
}

Result<EnsuredRepo> githubEnsureRepoForRoom(db::Database& db, std::uint64_t staff_id,
                                            const StaffToken& conn, const ExamRoom& room) {
    // The room's name is cleaned as a path part first, as examGitRepoBaseName expects. For base
    // "toan" and room 7 the last resort looks like "toan-tavrin-7-1700000000".
    const std::string base = examGitRepoBaseName(exams::sanitizePathPart(room.name), room.id);
    // The lambdas capture locals and parameters by reference. That holds because ensure_repo uses
    // them before this function returns; a RepoSearch must not be kept longer.
    RepoSearch search{room.git_repo_url,
                      [&] { clear_addresses(db, "exam_rooms", room.id); },
                      [&] { return newest_room_repo(db, staff_id, room.id); },
                      [&](const std::string& name) {
                          return githubRepoTrackedForRoom(db, staff_id, conn.login, name, room.id);
                      },
                      examGitRepoNameCandidates(base, room.id),
                      fmt::format("{}-tavrin-{}-{}", base, room.id, unix_now()),
                      "không tạo được repo GitHub — đã thử nhiều tên khác nhau: "};
    return ensure_repo(conn.token, conn.login, search);
}

Result<EnsuredRepo> githubEnsureRepoForStudent(db::Database& db, std::uint64_t staff_id,
                                               const StaffToken& conn, const ExamRoom& room,
                                               const exams::SubmissionRow& row) {
    const std::string folder = student_folder(row);
    // The same search as for a room, but tied to the submission: its own saved address, its
    // registry rows and names carrying student_rk_id, so two students with equal folder names can
    // still get different repositories.
    RepoSearch search{row.sub.git_repo_url,
                      [&] { clear_addresses(db, "exam_submissions", row.sub.id); },
                      [&] { return newest_submission_repo(db, staff_id, row.sub.id); },
                      [&](const std::string& name) {
                          return githubRepoTrackedForSubmission(db, staff_id, conn.login, name,
                                                                row.sub.id);
                      },
                      studentGitRepoNameCandidates(folder, room.id, row.sub.student_rk_id),
                      fmt::format("{}-tavrin-{}-{}", folder, row.sub.student_rk_id, unix_now()),
                      "không tạo được repo GitHub cho sinh viên: "};
    return ensure_repo(conn.token, conn.login, search);
}

Result<PublishRepo> resolvePublishRepo(db::Database& db, std::uint64_t staff_id,
                                       const StaffToken& conn, const ExamRoom& room) {
    auto repo = githubEnsureRepoForRoom(db, staff_id, conn, room);
    if (!repo) return repo.error();
    // EnsuredRepo carries no branch, so the repository is fetched once more for its default
    // branch. "main" stands in when that fetch finds nothing.
    auto f = githubFetchRepo(conn.token, conn.login, repo->name);
    return PublishRepo{conn.login, repo->name, f.found ? f.default_branch : "main", repo->html_url};
}

RepoRef resolveGitPushTarget(const std::string& token, std::string_view fallback_owner,
                             std::string_view name, std::string_view html_url) {
    // The address names the owner and repository as GitHub gave them, so it wins and saves a
    // request. Only when it cannot be parsed is the token's own login asked for, and the fallback
    // owner is used if that fails too.
    if (auto ref = parseGitHubRepo(html_url, web_base_url())) return *ref;
    auto login = githubGetUser(token);
    return {login ? *login : std::string(trim_ascii_space(fallback_owner)),
            trimGitHubRepoName(name)};
}

// room is taken by value because the new address and branch are written into this copy; the
// caller's object does not change.
std::variant<RoomPublished, PublishFailure> publish_room(
    db::Database& db, std::uint64_t staff_id, const StaffToken& conn, ExamRoom room,
    const std::vector<exams::SubmissionRow>& rows) {
    auto set = collect_publish_files(rows, true);
    // Settled before any repository is looked up, so a room without usable files does not leave an
    // empty repository on the account.
    if (set.files.empty())
        return PublishFailure{PublishStage::file_set, std::string(kNothingToPublish),
                              std::move(set.warnings)};
    auto repo = resolvePublishRepo(db, staff_id, conn, room);
    if (!repo) return PublishFailure{PublishStage::repository, repo.error().message, {}};
    // Without an address from GitHub the room's earlier address and branch stay, and the update
    // below writes them back unchanged.
    if (!repo->html_url.empty()) {
        room.git_repo_url = repo->html_url;
        room.git_branch = repo->branch;
    }
    auto target = resolveGitPushTarget(conn.token, conn.login, repo->name, repo->html_url);
    auto pushed =
        githubPushFiles(conn.token, target.owner, target.name, repo->branch, set.files,
                        fmt::format("Tavrin: bài nộp phòng thi {} (#{})", room.name, room.id));
    // The gathering warnings come first, then those of the push. They are joined before the error
    // check so that a failed push reports both.
    std::vector<std::string> warnings = std::move(set.warnings);
    warnings.insert(warnings.end(), pushed.warnings.begin(), pushed.warnings.end());
    if (pushed.error)
        return PublishFailure{PublishStage::push, "Đẩy Git thất bại: " + pushed.error->message,
                              std::move(warnings)};

    // Only the publishing columns: the room may have been edited meanwhile.
    // GitHub holds the commit and the answer carries both addresses; a
    // failed save shows as the room's older addresses, and the next publish
    // finds the repository again through the registry.
    (void)db::update_columns(db, "exam_rooms",
                             {{"git_repo_url", room.git_repo_url},
                              {"git_branch", room.git_branch},
                              {"git_publish_url", pushed.branch_url}},
                             "id = ?", {room.id});
    // Recorded under the owner and name actually pushed to, with no submission id because the
    // repository serves the whole room. newest_room_repo draws on the registry at the next
    // publish.
    recordStaffGitHubRepo(db, {staff_id, target.owner, target.name, repo->html_url, kModeRoom,
                               room.name, room.id, std::nullopt});

    RoomPublished out;
    out.url = pushed.branch_url;
    out.repo_url = room.git_repo_url;
    out.login = conn.login;
    out.message = fmt::format("Đã đẩy {} bài lên GitHub — mỗi sinh viên một folder.", rows.size());
    if (!warnings.empty()) out.message += fmt::format(" ({} file bỏ qua do lỗi)", warnings.size());
    out.warnings = std::move(warnings);
    return out;
}

// Handles each student independently: whatever goes wrong for one becomes a warning and the loop
// continues. The call fails as a whole only when no repository was pushed, which includes an empty
// list of rows; the failure then carries the collected warnings.
std::variant<StudentsPublished, PublishFailure> publish_students(
    db::Database& db, std::uint64_t staff_id, const StaffToken& conn, const ExamRoom& room,
    const std::vector<exams::SubmissionRow>& rows) {
    StudentsPublished out;
    auto& warnings = out.warnings;
    for (const auto& row : rows) {
        // A set of one row gives each student an own size budget and puts the files at the root,
        // since the repository holds a single submission.
        auto set = collect_publish_files({row}, false);
        warnings.insert(warnings.end(), set.warnings.begin(), set.warnings.end());
        const std::string folder = student_folder(row);
        // Skips the student before the repository step, so no empty repository is created.
        if (set.files.empty()) {
            warnings.push_back(folder + ": không có file để đẩy");
            continue;
        }
        auto repo = githubEnsureRepoForStudent(db, staff_id, conn, room, row);
        if (!repo) {
            warnings.push_back(row.student_code + ": " + repo.error().message);
            continue;
        }
        auto target = resolveGitPushTarget(conn.token, conn.login, repo->name, repo->html_url);
        // The branch is read from the push target rather than from the repository name found
        // earlier, so the push goes to the default branch of that very repository.
        auto f = githubFetchRepo(conn.token, target.owner, target.name);
        const std::string branch = f.found ? f.default_branch : "main";
        auto pushed = githubPushFiles(conn.token, target.owner, target.name, branch, set.files,
                                      fmt::format("Tavrin: bài nộp {} — {}", folder, room.name));
        warnings.insert(warnings.end(), pushed.warnings.begin(), pushed.warnings.end());
        if (pushed.error) {
            warnings.push_back(folder + ": " + pushed.error->message);
            continue;
        }
        // As for a room: the answer carries the address; a failed save
        // shows as the submission's older one, and the registry still
        // finds the repository.
        (void)db::update_columns(
            db, "exam_submissions",
            {{"git_repo_url", repo->html_url}, {"git_publish_url", pushed.branch_url}}, "id = ?",
            {row.sub.id}, false);
        // The submission id is stored along with the room id, so that a later publish can find
        // this student's repository through newest_submission_repo.
        recordStaffGitHubRepo(db, {staff_id, target.owner, target.name, repo->html_url,
                                   kModeStudent, folder, room.id, row.sub.id});
        // Added only after a successful push, so the size of repos is the number of published
        // students and can be used in the message below.
        out.repos.push_back(
            {row.sub.student_rk_id, row.student_code, row.full_name, pushed.branch_url});
    }
    if (out.repos.empty())
        return PublishFailure{PublishStage::nobody_published, "Không đẩy được repo nào",
                              std::move(warnings)};
    out.message = fmt::format("Đã tạo {} repo GitHub — mỗi sinh viên một repo.", out.repos.size());
    if (!warnings.empty()) out.message += fmt::format(" ({} cảnh báo)", warnings.size());
    return out;
}

}  // namespace tavrin::github
