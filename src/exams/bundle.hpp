// Unpacking students' ZIP submissions into one archive for staff, and into
// the file set that publishing pushes. Every entry is checked (read through,
// sizes and checksum) before it is used, and bounded: overlapping entries,
// lying sizes and archives beyond the caps are skipped with a note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "models/exams.hpp"

namespace tavrin::exams {

namespace fs = std::filesystem;

struct SubmissionRow {
    models::ExamSubmission sub;
    std::string full_name;
    std::string student_code;
};

// Limits on what is taken from submissions.
struct BundleLimits {
    std::uint64_t archive_bytes = 512ull << 20;  // uncompressed, per submission
    std::uint64_t total_bytes = 4ull << 30;      // uncompressed, whole bundle
    std::size_t archive_entries = 10000;
};

// An entry that passed the walk's checks; open() streams its content.
class EntryReader;
struct ZipEntryRef {
    fs::path archive;
    std::uint64_t index = 0;
    std::uint64_t size = 0;  // uncompressed, as declared
};

// Reads an entry's content in order; fails on a checksum error or when the
// content does not match the declared size.
class EntryReader {
  public:
    static Result<std::unique_ptr<EntryReader>> open(const ZipEntryRef& ref);
    ~EntryReader();
    // Bytes read into buf (0 at the end), or the error.
    Result<std::size_t> read(char* buf, std::size_t n);

  private:
    EntryReader() = default;
    struct State;
    std::unique_ptr<State> st_;
};

// Called once per kept entry; an error is noted and the walk goes on.
using AddEntry = std::function<Status(const std::string& dest, const ZipEntryRef& ref)>;

// Walks one submission's entries into `add` under `prefix`. Gives the notes
// of entries that failed (destination, ": ", error), or the error when the
// archive cannot be opened. `budget` is the uncompressed bytes still allowed
// (lowered by what is taken); entries beyond it are noted and skipped.
Result<std::vector<std::string>> copySubmissionZipEntries(const fs::path& archive,
                                                          std::string prefix, const AddEntry& add,
                                                          const BundleLimits& limits = {},
                                                          std::uint64_t* budget = nullptr);

// Unique folder names in submission order: A, A_2, A_3, ...
class FolderNames {
  public:
    std::string take(const std::string& base);

  private:
    std::set<std::string> used_;
};

// Writes every kept entry of the rows (oldest first) into a new archive at
// `dest`; gives the number of files written.
Result<std::size_t> bundleSubmissionZips(const std::vector<SubmissionRow>& rows,
                                         const fs::path& dest, const BundleLimits& limits = {});

struct Bundle {
    fs::path archive;
    fs::path dir;  // the temporary directory to remove once sent
};
Result<Bundle> buildExamSubmissionsBundle(const models::ExamRoom& room,
                                          const std::vector<SubmissionRow>& rows,
                                          const BundleLimits& limits = {});
std::string bundle_file_name(const models::ExamRoom& room);

// BUNDLE_CONCURRENCY: how many bundles may be built at once, read at every
// build; 2 when unset or not a whole number from 1 to 1024.
inline constexpr int kDefaultBundleConcurrency = 2;
int parse_bundle_concurrency(std::string_view text);

// A place among the bundles being built, held for the build. Each build
// holds its archive's entries open and keeps a core busy, so a burst of
// downloads is turned away rather than queued behind one another.
class BundleSlot {
  public:
    // A place, or none when `limit` builds are under way.
    static std::optional<BundleSlot> take(int limit);
    static std::optional<BundleSlot> take();  // the limit of the setting
    BundleSlot(BundleSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    BundleSlot& operator=(BundleSlot&&) = delete;
    ~BundleSlot();

  private:
    BundleSlot() = default;
    bool held_ = true;
};

// Files for publishing.
struct GitPathFile {
    std::string path;
    std::string content;
};
inline constexpr std::uint64_t kPublishEntryLimit = 104857600;
struct PublishSet {
    std::vector<GitPathFile> files;
    std::vector<std::string> warnings;
};
PublishSet collectSubmissionZipFilesWithPrefix(const std::vector<SubmissionRow>& rows,
                                               bool student_folders);
struct PublishRefusal {
    std::string message;
    std::vector<std::string> warnings;
};
std::variant<PublishSet, PublishRefusal> prepareExamSubmissionsForGit(
    const std::vector<SubmissionRow>& rows);

}  // namespace tavrin::exams
