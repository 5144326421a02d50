/*
 * Gathers students' zip submissions either into one zip for download or into a list of files to
 * publish. Both ways go through copySubmissionZipEntries, which filters entries, applies the size
 * limits and hands each accepted one to a callback as a reference rather than as data. EntryReader
 * later turns such a reference into bytes and enforces the declared size. The download is written
 * lazily, when libzip closes the output, so the submissions must stay in place until then. A
 * per-thread cache keeps the last submission open between these steps and is dropped when a run
 * ends.
 */
#include "exams/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "exams/layout.hpp"
#include "exams/zip_walk.hpp"

namespace tavrin::exams {

namespace {

constexpr std::string_view kNothingBundled = "không có file bài nộp hợp lệ để gộp";
constexpr std::string_view kNothingToPublish = "không có file bài nộp hợp lệ để đẩy";
constexpr std::string_view kOverlaps = "dữ liệu chồng lên tệp khác, bỏ qua";
constexpr std::string_view kOverBudget = "vượt giới hạn dung lượng giải nén, bỏ qua";
constexpr std::string_view kTooManyEntries = "quá nhiều tệp trong bài nộp, phần còn lại bị bỏ qua";

using Archive = std::shared_ptr<zip_t>;

// The archive last opened on this thread. Entries are read in archive order
// (when checked, then again when the bundle is written), so keeping one
// open spares re-reading a directory of thousands of entries per entry.
struct ArchiveCache {
    fs::path path;
    Archive za;
};
thread_local ArchiveCache t_archive;

// The cache is keyed by path alone, so a file replaced under the same path goes unnoticed until
// forget_archives runs. ZIP_CHECKCONS makes libzip refuse archives whose headers disagree.
Result<Archive> open_archive(const fs::path& path) {
    if (t_archive.za && t_archive.path == path) return t_archive.za;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) {
        // A failed zip_open leaves a code but no archive to ask for a message, so a temporary
        // error object turns the code into text.
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return make_error(msg);
    }
    // Discarding closes the archive without writing. The shared pointer lets a reader keep its
    // archive open after the cache has moved to another one.
    Archive a(za, [](zip_t* z) { zip_discard(z); });
    t_archive = {path, a};
    return a;
}

// Drops this thread's share of the archive; the file closes once no reader holds it either.
void forget_archives() {
    t_archive = {};
}

// Compares whole path parts: "a/../b" is caught, "a..b" is not. It splits on '/' alone, so
// backslashes must be converted beforehand.
bool has_dotdot(std::string_view rel) {
    for (;;) {
        auto cut = rel.find('/');
        if (rel.substr(0, cut) == "..") return true;
        if (cut == std::string_view::npos) return false;
        rel.remove_prefix(cut + 1);
    }
}

std::string trim_slashes(std::string s) {
    auto b = s.find_first_not_of("/\\");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of("/\\");
    return s.substr(b, e - b + 1);
}

}  // namespace

// The destructor body runs before the members are destroyed, so the entry is closed while `za`
// still keeps its archive open.
struct EntryReader::State {
    Archive za;
    zip_file_t* zf = nullptr;
    std::uint64_t declared = 0;
    std::uint64_t got = 0;
    ~State() {
        if (zf) zip_fclose(zf);
    }
};

// Defined here because State is complete at this point, which deleting it requires.
EntryReader::~EntryReader() = default;

// The size limit comes from the reference, so the reader holds the entry to the very size that was
// charged to the budgets.
Result<std::unique_ptr<EntryReader>> EntryReader::open(const ZipEntryRef& ref) {
    auto za = open_archive(ref.archive);
    if (!za) return za.error();
    zip_file_t* zf = zip_fopen_index(za->get(), ref.index, 0);
    if (!zf) return make_error(zip_strerror(za->get()));
    std::unique_ptr<EntryReader> r(new EntryReader);
    r->st_ = std::make_unique<State>();
    r->st_->za = *za;
    r->st_->zf = zf;
    r->st_->declared = ref.size;
    return r;
}

Result<std::size_t> EntryReader::read(char* buf, std::size_t n) {
    auto& s = *st_;
    // One byte past the declared size is asked for, to catch a lie.
    std::uint64_t want = std::min<std::uint64_t>(n, s.declared - s.got + 1);
    // With 10 bytes declared and 10 read, one more byte is requested. Getting 0 is the proper end;
    // getting a byte pushes `got` to 11 and fails. A 0 after 7 bytes fails too, as the entry is
    // short.
    zip_int64_t r = zip_fread(s.zf, buf, want);
    if (r < 0) return make_error(zip_file_strerror(s.zf));
    s.got += static_cast<std::uint64_t>(r);
    if (s.got > s.declared || (r == 0 && s.got != s.declared))
        return make_error("kích thước giải nén không khớp khai báo");
    return static_cast<std::size_t>(r);
}

// Walks one submission and offers its usable entries to `add` under `prefix`. An error means the
// archive as a whole could not be used; trouble with a single entry becomes a note and the walk
// goes on. Entries skipped by name leave no note. `budget` may be null; otherwise it is shared
// between calls and reduced here.
Result<std::vector<std::string>> copySubmissionZipEntries(const fs::path& archive,
                                                          std::string prefix, const AddEntry& add,
                                                          const BundleLimits& limits,
                                                          std::uint64_t* budget) {
    auto za = open_archive(archive);
    if (!za) return za.error();
    zip_t* z = za->get();
    zip_int64_t n = zip_get_num_entries(z, 0);
    if (n < 0) n = 0;

    std::optional<std::vector<ZipEntrySpan>> spans;
    {
        // A second descriptor reads the raw bytes for walk_zip_entries, independently of libzip's
        // own view of the file.
        int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            off_t size = ::lseek(fd, 0, SEEK_END);
            auto read = [fd](std::uint64_t off, std::size_t len) {
                std::string b(len, '\0');
                ssize_t r = ::pread(fd, b.data(), len, static_cast<off_t>(off));
                // A failed or short read gives a shorter string, so the walker must check the
                // length it gets.
                b.resize(r < 0 ? 0 : static_cast<std::size_t>(r));
                return b;
            };
            if (size > 0)
                spans = walk_zip_entries(read, static_cast<std::uint64_t>(size),
                                         limits.archive_entries);
            ::close(fd);
        }
    }
    // The walk is capped at the entry limit, so its expected length is capped too: 5 entries with
    // a limit of 3 must give 3 spans. The loop below stops at the same limit, which keeps its
    // index into `spans` in range.
    std::size_t walked = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(n), limits.archive_entries));
    // Without a directory reading that agrees with libzip, nothing is taken:
    // overlaps could not be ruled out.
    if (!spans || spans->size() != walked) return make_error("cấu trúc file zip không hợp lệ");

    prefix = trim_slashes(std::move(prefix));
    // Starts afresh for each archive, while `budget` carries on across the calls that share it.
    std::uint64_t archive_left = limits.archive_bytes;
    std::vector<std::string> notes;
    for (zip_int64_t i = 0; i < n; ++i) {
        if (static_cast<std::uint64_t>(i) >= limits.archive_entries) {
            notes.push_back((prefix.empty() ? archive.filename().string() : prefix) + ": " +
                            std::string(kTooManyEntries));
            break;
        }
        // Asks for the name as stored, without libzip converting its encoding.
        const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) continue;
        std::string rel = raw;
        for (auto& c : rel)
            if (c == '\\') c = '/';
        // Runs after backslashes became slashes, so a Windows-style "..\x" is refused as well.
        if (shouldSkipBundledPath(rel) || rel.back() == '/' || has_dotdot(rel)) continue;
        std::string dest = prefix.empty() ? rel : prefix + "/" + rel;
        if (!dest.empty() && dest.front() == '/') dest.erase(0, 1);

        zip_stat_t st;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            notes.push_back(dest + ": " + zip_strerror(z));
            continue;
        }
        const auto& span = (*spans)[static_cast<std::size_t>(i)];
        if (span.overlaps) {
            notes.push_back(dest + ": " + std::string(kOverlaps));
            continue;
        }
        std::uint64_t size = st.size;
        // Compares sizes before anything is unpacked. An entry that does not fit is skipped, but
        // later ones may still fit: with 100 left, 150 is passed over and 60 is taken, leaving 40.
        if (size > archive_left || (budget && size > *budget)) {
            notes.push_back(dest + ": " + std::string(kOverBudget));
            continue;
        }
        ZipEntryRef ref{archive, static_cast<std::uint64_t>(i), size};
        if (auto s = add(dest, ref); !s) {
            notes.push_back(dest + ": " + s.error().message);
            continue;
        }
        // Charged after `add` has accepted the entry, so one that failed uses up nothing.
        archive_left -= size;
        if (budget) *budget -= size;
    }
    return notes;
}

// Suffixed names are remembered too. "An" twice gives "An" and "An_2"; a later base of "An_2" then
// becomes "An_2_2".
std::string FolderNames::take(const std::string& base) {
    std::string name = base;
    for (int k = 2; used_.count(name); ++k) name = base + "_" + std::to_string(k);
    used_.insert(name);
    return name;
}

namespace {

// A bundle member whose content is read from the submission only when
// libzip writes the archive.
struct LazyEntry {
    ZipEntryRef ref;
    std::unique_ptr<EntryReader> reader;
    zip_error_t error;
};

// The callback libzip drives while writing: it opens the entry, reads until 0 and closes it. A
// failing command stores its code in `error` and returns -1, and libzip then fetches the code with
// ZIP_SOURCE_ERROR.
zip_int64_t lazy_entry(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<LazyEntry*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: {
            auto r = EntryReader::open(e->ref);
            if (!r) {
                zip_error_set(&e->error, ZIP_ER_READ, EIO);
                return -1;
            }
            e->reader = std::move(*r);
            return 0;
        }
        case ZIP_SOURCE_READ: {
            auto r = e->reader->read(static_cast<char*>(data), len);
            if (!r) {
                zip_error_set(&e->error, ZIP_ER_READ, EIO);
                return -1;
            }
            return static_cast<zip_int64_t>(*r);
        }
        case ZIP_SOURCE_CLOSE:
            // Dropping the reader here, not at FREE, keeps finished entries from holding
            // decompression state while the rest are written.
            e->reader.reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = e->ref.size;
            // Marking a fixed time as valid stops libzip from using the current time.
            st->mtime = 0;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&e->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&e->error);
            delete e;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The list must end with -1. Seeking is not offered, so libzip has to read the data
            // from front to back.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Reads an entry through: checksum and size are checked on the way.
Status check_entry(const ZipEntryRef& ref) {
    auto r = EntryReader::open(ref);
    if (!r) return r.error();
    // One buffer per thread, reused between entries: 256 KiB is a lot for the stack and wasteful
    // to allocate every time.
    static thread_local std::vector<char> buf(256 * 1024);
    for (;;) {
        auto got = (*r)->read(buf.data(), buf.size());
        if (!got) return got.error();
        if (*got == 0) return {};
    }
}

}  // namespace

// Returns the number of entries written. Each student gets a separate folder, and one budget
// covers all the submissions. On failure the destination file is removed.
Result<std::size_t> bundleSubmissionZips(const std::vector<SubmissionRow>& rows,
                                         const fs::path& dest, const BundleLimits& limits) {
    int err = 0;
    zip_t* out = zip_open(dest.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!out) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return make_error(msg);
    }
    std::size_t written = 0;
    std::uint64_t budget = limits.total_bytes;
    FolderNames folders;
    for (const auto& row : rows) {
        std::error_code ec;
        // Checked before a folder name is taken, so a missing file does not use up a name or cause
        // a suffix.
        if (!fs::is_regular_file(row.sub.file_path, ec)) continue;
        std::string folder = folders.take(studentSubmissionFolder(row.student_code, row.full_name));
        auto add = [&](const std::string& name, const ZipEntryRef& ref) -> Status {
            // The entry is read twice, here and again at zip_close. An unreadable entry found at
            // close would fail the whole bundle; found here, it costs just itself.
            if (auto st = check_entry(ref); !st) return st;
            auto* lazy = new LazyEntry{ref, nullptr, {}};
            zip_error_init(&lazy->error);
            zip_source_t* src = zip_source_function(out, lazy_entry, lazy);
            if (!src) {
                // Without a source nobody else owns `lazy`, so it is freed by hand. After a failed
                // zip_file_add below, zip_source_free does this through the FREE command, and a
                // delete there would be a second one.
                zip_error_fini(&lazy->error);
                delete lazy;
                return make_error(zip_strerror(out));
            }
            zip_int64_t idx = zip_file_add(out, name.c_str(), src, ZIP_FL_ENC_GUESS);
            if (idx < 0) {
                zip_source_free(src);
                return make_error(zip_strerror(out));
            }
            zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
            ++written;
            return {};
        };
        // An unreadable student is left out by rule; an empty bundle fails below.
        (void)copySubmissionZipEntries(row.sub.file_path, folder, add, limits, &budget);
    }
    if (written == 0) {
        // Abandons the output without writing it.
        zip_discard(out);
        forget_archives();
        std::error_code ec;
        fs::remove(dest, ec);
        return make_error(std::string(kNothingBundled));
    }
    // The submissions are read and compressed during this call, through lazy_entry. After a
    // failure `out` is still valid, so the message is copied before zip_discard frees it.
    if (zip_close(out) != 0) {
        std::string msg = zip_strerror(out);
        zip_discard(out);
        forget_archives();
        std::error_code ec;
        fs::remove(dest, ec);
        return make_error(msg);
    }
    forget_archives();
    return written;
}

std::string bundle_file_name(const models::ExamRoom& room) {
    return sanitizePathPart(room.name) + "_bai_nop.zip";
}

// Text that is no number from 1 to 1024 gives the default.
int parse_bundle_concurrency(std::string_view text) {
    return static_cast<int>(decimal_in_range_or(text, kDefaultBundleConcurrency, 1, 1024));
}

namespace {
// Counts the slots held across all threads of the process.
std::atomic<int> bundles_building{0};
}  // namespace

std::optional<BundleSlot> BundleSlot::take(int limit) {
    int n = bundles_building.load();
    // A failed exchange reloads `n`, so the limit is tested again before each try. With a limit of
    // 2 and one slot held, two racing callers may both see 1; one moves it to 2, and the other
    // then sees 2 and is refused.
    do {
        if (n >= limit) return std::nullopt;
    } while (!bundles_building.compare_exchange_weak(n, n + 1));
    return BundleSlot();
}

std::optional<BundleSlot> BundleSlot::take() {
    return take(parse_bundle_concurrency(settings::env("BUNDLE_CONCURRENCY")));
}

BundleSlot::~BundleSlot() {
    if (held_) bundles_building.fetch_sub(1);
}

// Builds the zip in a fresh directory of its own, so exams with the same name cannot overwrite
// each other. A failed build removes that directory.
Result<Bundle> buildExamSubmissionsBundle(const models::ExamRoom& room,
                                          const std::vector<SubmissionRow>& rows,
                                          const BundleLimits& limits) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = (tmp / "exam-bundle-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on `pattern` holds the real path.
    if (!::mkdtemp(pattern.data())) return make_error(std::strerror(errno));
    Bundle b{fs::path(pattern) / bundle_file_name(room), fs::path(pattern)};
    auto n = bundleSubmissionZips(rows, b.archive, limits);
    if (!n) {
        fs::remove_all(b.dir, ec);
        return n.error();
    }
    return b;
}

// Reads the accepted entries fully into memory. Problems with a student or a file become warnings
// and the rest goes on.
PublishSet collectSubmissionZipFilesWithPrefix(const std::vector<SubmissionRow>& rows,
                                               bool student_folders) {
    PublishSet out;
    std::map<std::string, std::size_t> at;  // destination -> index in files
    FolderNames folders;
    // Default limits; the total is shared by all rows, so earlier submissions can leave too little
    // for later ones.
    BundleLimits limits;
    std::uint64_t budget = limits.total_bytes;
    for (const auto& row : rows) {
        std::error_code ec;
        if (!fs::is_regular_file(row.sub.file_path, ec)) {
            out.warnings.push_back("bài SV " + std::to_string(row.sub.student_rk_id) +
                                   ": không tìm thấy file");
            continue;
        }
        std::string prefix =
            student_folders ? folders.take(studentSubmissionFolder(row.student_code, row.full_name))
                            : std::string();
        auto add = [&](const std::string& dest, const ZipEntryRef& ref) -> Status {
            // The warning is written here and success returned, because an error would make the
            // copier add a second note. The check also bounds the allocation below.
            if (ref.size > kPublishEntryLimit) {
                out.warnings.push_back(dest + ": file quá lớn (>100MB), bỏ qua");
                return {};
            }
            auto r = EntryReader::open(ref);
            if (!r) return r.error();
            std::string content(ref.size, '\0');
            std::size_t got = 0;
            for (;;) {
                char extra;
                // Once the content is full, one more byte is requested into `extra`. The reader
                // reports the true end as 0, or fails if the entry runs past its declared size. An
                // empty entry goes straight to this step.
                char* p = got < content.size() ? content.data() + got : &extra;
                auto n = (*r)->read(p, got < content.size() ? content.size() - got : 1);
                if (!n) return n.error();
                if (*n == 0) break;
                got += *n;
            }
            // Without student folders two submissions can hold the same path. The later content
            // replaces the earlier, which keeps its place in the list, so no destination appears
            // twice.
            if (auto it = at.find(dest); it != at.end()) {
                out.files[it->second].content = std::move(content);
            } else {
                at.emplace(dest, out.files.size());
                out.files.push_back({dest, std::move(content)});
            }
            return {};
        };
        auto notes = copySubmissionZipEntries(row.sub.file_path, prefix, add, limits, &budget);
        if (!notes) {
            out.warnings.push_back(prefix + ": " + notes.error().message);
            continue;
        }
        for (auto& n : *notes) out.warnings.push_back(std::move(n));
    }
    forget_archives();
    return out;
}

// Uses a folder per student. The warnings travel with either outcome, so a refusal can still show
// why nothing was left.
std::variant<PublishSet, PublishRefusal> prepareExamSubmissionsForGit(
    const std::vector<SubmissionRow>& rows) {
    auto set = collectSubmissionZipFilesWithPrefix(rows, true);
    if (set.files.empty())
        return PublishRefusal{std::string(kNothingToPublish), std::move(set.warnings)};
    return set;
}

}  // namespace tavrin::exams
