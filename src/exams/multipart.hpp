// A multipart/form-data reader over a body held on disk (or in memory). It
// records where each part's content lies instead of copying it, so a large
// upload costs one read pass and a fixed buffer; saving a file part copies
// that byte range to its destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavrin::exams {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;  // set for file parts
    std::uint64_t offset = 0;             // content position in the body
    std::uint64_t size = 0;
    std::string value;  // the content of a text part
};

class MultipartForm {
  public:
    // Limits on what a form may declare; a form beyond them is refused.
    static constexpr std::size_t kMaxParts = 1000;
    static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
    static constexpr std::size_t kMaxTextBytes = 1 << 20;  // all text parts together

    // The boundary of a multipart/form-data content type, or nothing.
    static std::optional<std::string> boundary_of(std::string_view content_type);

    static Result<MultipartForm> parse_file(const std::filesystem::path& body,
                                            std::string_view content_type);
    static Result<MultipartForm> parse_bytes(std::string body, std::string_view content_type);

    const std::vector<FormPart>& parts() const { return parts_; }
    // File parts under `name`, in order.
    std::vector<const FormPart*> files(std::string_view name) const;
    // The first text value under `name`, or "".
    std::string value(std::string_view name) const;
    bool has_value(std::string_view name) const;

    // Writes a file part's content to `dest` (created or truncated); on
    // failure nothing is left at `dest`.
    Status save(const FormPart& part, const std::filesystem::path& dest) const;

  private:
    std::optional<std::filesystem::path> file_;
    std::string bytes_;
    std::vector<FormPart> parts_;
};

}  // namespace tavrin::exams
