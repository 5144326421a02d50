// A reading of a ZIP archive's central directory that libzip does not give:
// where each entry's bytes lie in the file. Entries whose bytes overlap
// another's are the mark of a bomb that repeats one compressed block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::exams {

struct ZipEntrySpan {
    std::string name;
    std::uint64_t start = 0;  // local header
    std::uint64_t end = 0;    // one past the compressed data
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    bool overlaps = false;
};

// Reads up to `n` bytes at `offset` (fewer at the end of the file).
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t n)>;

// The entries in central-directory order (libzip's index order), or nothing
// when the directory cannot be read. At most `max_entries` are walked.
std::optional<std::vector<ZipEntrySpan>> walk_zip_entries(const ReadAt& read, std::uint64_t size,
                                                          std::size_t max_entries);

}  // namespace tavrin::exams
