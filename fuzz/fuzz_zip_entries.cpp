// Fuzz target for the walk over a submission's ZIP entries: arbitrary bytes
// must never crash the directory reading or the checked copy, every span must
// lie inside the file, and nothing beyond the caps may be taken. Built and
// replayed like fuzz_parse_token.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "exams/bundle.hpp"
#include "exams/zip_walk.hpp"

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                           ("fuzz-zip-" + std::to_string(::getpid()) + ".zip");
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto read = [&](std::uint64_t off, std::size_t n) {
        return off >= bytes.size() ? std::string() : bytes.substr(off, n);
    };
    auto spans = tavrin::exams::walk_zip_entries(read, bytes.size(), 64);
    if (spans) {
        for (const auto& s : *spans)
            if (s.start > s.end || s.end > bytes.size()) std::abort();
    }

    std::ofstream(scratch(), std::ios::binary | std::ios::trunc) << bytes;
    tavrin::exams::BundleLimits limits;
    limits.archive_bytes = 1 << 20;
    limits.archive_entries = 64;
    std::uint64_t budget = 1 << 20, taken = 0;
    std::vector<char> buf(4096);
    auto add = [&](const std::string&, const tavrin::exams::ZipEntryRef& ref) -> tavrin::Status {
        auto r = tavrin::exams::EntryReader::open(ref);
        if (!r) return r.error();
        for (;;) {
            auto n = (*r)->read(buf.data(), buf.size());
            if (!n) return n.error();
            if (*n == 0) break;
            taken += *n;
            if (taken > limits.archive_bytes) std::abort();
        }
        return {};
    };
    (void)tavrin::exams::copySubmissionZipEntries(scratch(), "p", add, limits, &budget);
    std::filesystem::remove(scratch());
    return 0;
}
