// Publishing a room's submissions: one repository for the room (a folder per
// student) or one repository per submission. The file set is collected
// first as names and archive entries, not contents; each file is read only
// when its blob is made, so a large room never sits in memory at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "exams/bundle.hpp"
#include "github/api.hpp"
#include "github/connection.hpp"
#include "github/names.hpp"
#include "lease/lease.hpp"
#include "models/exams.hpp"
#include "models/github.hpp"

namespace tavrin::github {

struct LazyFileSet {
    std::vector<PushFile> files;
    std::vector<std::string> warnings;  // in the order they arose
};
// The publishing file set of the rows (each student in a unique folder when
// `student_folders`), with its warnings; contents are read on demand.
LazyFileSet collect_publish_files(const std::vector<exams::SubmissionRow>& rows,
                                  bool student_folders);

// Where a room's or a submission's repository is looked for and how its
// ownership is told, so that both modes share the same four steps.
struct RepoSearch {
    std::string saved_url;
    std::function<void()> clear_stale;
    std::function<std::optional<models::StaffGitHubRepo>()> newest_registered;
    std::function<bool(const std::string& name)> tracked;
    std::vector<std::string> candidates;
    std::string last_resort_name;
    std::string last_resort_error;
};
struct EnsuredRepo {
    std::string name, html_url;
};
Result<EnsuredRepo> ensure_repo(const std::string& token, const std::string& login,
                                const RepoSearch& search);

Result<EnsuredRepo> githubEnsureRepoForRoom(db::Database& db, std::uint64_t staff_id,
                                            const StaffToken& conn, const models::ExamRoom& room);
Result<EnsuredRepo> githubEnsureRepoForStudent(db::Database& db, std::uint64_t staff_id,
                                               const StaffToken& conn, const models::ExamRoom& room,
                                               const exams::SubmissionRow& row);

struct PublishRepo {
    std::string owner, name, branch, html_url;
};
Result<PublishRepo> resolvePublishRepo(db::Database& db, std::uint64_t staff_id,
                                       const StaffToken& conn, const models::ExamRoom& room);

RepoRef resolveGitPushTarget(const std::string& token, std::string_view fallback_owner,
                             std::string_view name, std::string_view html_url);

// Publishes of one room run one at a time across every instance sharing the
// database (room and per-student mode alike): two at once would push on top
// of each other's tip and race for the same repository names. A claim is
// the lease "publish:room:<id>", held from before the work is queued until
// release() (or the claim's end, if the work never ran). The lease is
// extended while the publish runs, however long its GitHub calls take, and
// ends within kPublishLeaseTtl of an instance that died mid-publish.
inline constexpr std::chrono::seconds kPublishLeaseTtl{60};
class RoomPublishClaim {
  public:
    // None when a publish of the room is already running; an error when
    // the database could not be asked.
    static Result<std::shared_ptr<RoomPublishClaim>> take(db::Database& db, std::uint64_t room_id);
    explicit RoomPublishClaim(std::unique_ptr<lease::Held> held) : held_(std::move(held)) {}
    RoomPublishClaim(const RoomPublishClaim&) = delete;
    RoomPublishClaim& operator=(const RoomPublishClaim&) = delete;
    void release() { held_->release(); }

  private:
    std::unique_ptr<lease::Held> held_;  // gives the lease up when it goes
};

// What a publish gives back; a failure keeps the warnings gathered so far.
enum class PublishStage { file_set, repository, push, nobody_published };
struct PublishFailure {
    PublishStage stage;
    std::string message;
    std::vector<std::string> warnings;
};

struct RoomPublished {
    std::string url, repo_url, login, message;
    std::vector<std::string> warnings;
};
std::variant<RoomPublished, PublishFailure> publish_room(
    db::Database& db, std::uint64_t staff_id, const StaffToken& conn, models::ExamRoom room,
    const std::vector<exams::SubmissionRow>& rows);

struct StudentRepo {
    std::int64_t student_rk_id = 0;
    std::string student_code, full_name, url;
};
struct StudentsPublished {
    std::vector<StudentRepo> repos;
    std::vector<std::string> warnings;
    std::string message;
};
std::variant<StudentsPublished, PublishFailure> publish_students(
    db::Database& db, std::uint64_t staff_id, const StaffToken& conn, const models::ExamRoom& room,
    const std::vector<exams::SubmissionRow>& rows);

}  // namespace tavrin::github
