// Builds and reads ZIP archives for tests (libzip), and hand-made archives
// whose directory lies (overlapping entries, wrong sizes).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, content

// Writes a Deflate archive with the entries in order.
void write_zip(const std::filesystem::path& file, const ZipEntries& entries);
// The bytes of such an archive.
std::string zip_bytes(const ZipEntries& entries);
// Name -> content of every entry; empty when the archive cannot be read.
std::map<std::string, std::string> read_zip(const std::filesystem::path& file);
std::map<std::string, std::string> read_zip_bytes(const std::string& bytes);

// A stored archive whose `copies` central entries all point at one local
// entry (the overlapping-entries bomb).
std::string overlapping_zip(const std::string& name, const std::string& content, int copies);
// A stored archive of one entry whose declared uncompressed size and
// checksum are given rather than computed.
std::string lying_zip(const std::string& name, const std::string& content,
                      std::uint32_t declared_size, bool right_crc);

// A unique empty directory under the system's temporary directory.
std::filesystem::path temp_dir(const std::string& tag);

}  // namespace tavrin::test
