// A file of our own under the temporary directory (TMPDIR), removed when the
// last owner lets go: on every early return of the code that fills it, and,
// for an answer streamed from it, once that answer has been sent (the
// answer's after-send hook keeps a share).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.hpp"

namespace tavrin {

class TempFile {
  public:
    // An empty file named `tag`-XXXXXX.
    static Result<std::shared_ptr<TempFile>> create(std::string_view tag);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

}  // namespace tavrin
