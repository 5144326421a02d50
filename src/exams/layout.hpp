// Where the exam files live under UPLOAD_DIR, and the names that go into
// paths. Every path is built from numeric ids and names that passed
// checked_base_name, so nothing a client sends can leave the room directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace tavrin::exams {

namespace fs = std::filesystem;

// UPLOAD_DIR read now; "uploads" when empty or unset.
fs::path upload_root();
fs::path examRoomDir(std::uint64_t room_id);
fs::path paper_dir(std::uint64_t room_id, std::uint64_t paper_id);
fs::path paper_resources_dir(std::uint64_t room_id, std::uint64_t paper_id);
fs::path submission_dir(std::uint64_t room_id, std::int64_t student_rk_id);

// The last component of an uploaded file name (after the last "/" or "\"),
// or nothing when that is empty, "." or "..", or holds a NUL.
std::optional<std::string> checked_base_name(std::string_view uploaded);
// The base name without its extension (for a paper's default title).
std::string name_without_extension(std::string_view base);
// The extension from the last "." (none when a separator follows it).
std::string extension_of(std::string_view name);

// "<yyyymmdd_hhmmss>_<studentRkId>.zip" in local time.
std::string submission_file_name(Time at, std::int64_t student_rk_id);

bool examFileCanViewInline(std::string_view file_name);
std::string examViewMimeType(std::string_view file_name);

// Header helpers for file answers.
std::string go_quote(std::string_view text);      // a double-quoted, escaped name
std::string query_escape(std::string_view text);  // URL-encoded, space as "+"

// Clean a name for a folder in a bundle or repository; never empty.
std::string sanitizePathPart(std::string_view text);
std::string studentSubmissionFolder(std::string_view student_code, std::string_view full_name);
// Junk that never goes into a bundle (VCS folders, Finder and Explorer files).
bool shouldSkipBundledPath(std::string_view rel);

}  // namespace tavrin::exams
