/*
 * Produces ZIP archives for tests in two ways: libzip writes the well-formed ones, and small byte
 * writers assemble the ones whose headers disagree with their data. Reading goes through libzip in
 * either case. The functions that take or return archive bytes pass them through a file in a fresh
 * temp_dir() and remove that directory afterwards. A hand-made archive is laid out as local
 * header, content, central records and end record, in that order, because the directory's offset
 * is the length of what was built before it.
 */
#include "support/zip_files.hpp"

#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tavrin::test {

namespace fs = std::filesystem;

void write_zip(const fs::path& file, const ZipEntries& entries) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (auto& [name, content] : entries) {
        // libzip reads the buffer only in zip_close and then releases it with free(), as the last
        // argument 1 asks, so the copy comes from malloc. Empty content passes null with length 0
        // and nothing to free.
        char* copy = nullptr;
        if (!content.empty()) {
            copy = static_cast<char*>(std::malloc(content.size()));
            std::memcpy(copy, content.data(), content.size());
        }
        zip_source_t* src = zip_source_buffer(z, copy, content.size(), copy ? 1 : 0);
        // Without an overwrite flag a name given twice is refused with a negative index, so
        // duplicates throw here.
        zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (idx < 0) throw std::runtime_error(zip_strerror(z));
        zip_set_file_compression(z, idx, ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

namespace {

// Takes over the handle and discards it before returning, so the caller must not use it again.
// When two entries share a name, the later one wins.
std::map<std::string, std::string> read_all(zip_t* z) {
    std::map<std::string, std::string> out;
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        zip_file_t* f = zip_fopen_index(z, i, 0);
        std::string data(st.size, '\0');
        if (f) {
            zip_fread(f, data.data(), data.size());
            zip_fclose(f);
        }
        out[zip_get_name(z, i, 0)] = std::move(data);
    }
    zip_discard(z);
    return out;
}

// ZIP numbers are little-endian: 0x0201 becomes the bytes 01 02. Higher bits are dropped.
void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" signature.
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// Thirty fixed bytes, then the name; the content must follow directly.
std::string local_header(const std::string& name, std::uint32_t crc, std::uint32_t comp,
                         std::uint32_t uncomp) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, 0);  // stored
    put16(h, 0);
    put16(h, 0x21);
    put32(h, crc);
    put32(h, comp);
    put32(h, uncomp);
    put16(h, name.size());
    put16(h, 0);
    return h + name;
}

std::string central(const std::string& name, std::uint32_t crc, std::uint32_t comp,
                    std::uint32_t uncomp, std::uint32_t offset) {
    std::string h;
    put32(h, 0x02014b50);
    put16(h, 20);
    put16(h, 20);
    put16(h, 0);
    put16(h, 0);
    put16(h, 0);
    put16(h, 0x21);
    put32(h, crc);
    put32(h, comp);
    put32(h, uncomp);
    put16(h, name.size());
    put16(h, 0);
    put16(h, 0);
    put16(h, 0);
    put16(h, 0);
    put32(h, 0);
    // Counted from the start of the archive to the entry's local header.
    put32(h, offset);
    return h + name;
}

// The entry count has 16 bits, so it must stay below 65536.
std::string eocd(unsigned entries, std::uint32_t cd_size, std::uint32_t cd_off) {
    std::string h;
    put32(h, 0x06054b50);
    put16(h, 0);
    put16(h, 0);
    put16(h, entries);
    put16(h, entries);
    put32(h, cd_size);
    put32(h, cd_off);
    put16(h, 0);
    return h;
}

}  // namespace

std::map<std::string, std::string> read_zip(const fs::path& file) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
    if (!z) return {};
    return read_all(z);
}

std::map<std::string, std::string> read_zip_bytes(const std::string& bytes) {
    auto dir = temp_dir("zip-read");
    auto file = dir / "a.zip";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before read_zip opens the file.
    std::ofstream(file, std::ios::binary) << bytes;
    auto out = read_zip(file);
    fs::remove_all(dir);
    return out;
}

// For name "a", content "xy" and 3 copies the directory lists a0, a1 and a2, all at offset 0,
// where one local entry named "a" holds the 2 bytes. The directory then starts at 30 + 1 + 2 = 33.
std::string overlapping_zip(const std::string& name, const std::string& content, int copies) {
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    std::string out = local_header(name, crc, content.size(), content.size()) + content;
    std::string cd;
    for (int i = 0; i < copies; ++i)
        cd += central(name + std::to_string(i), crc, content.size(), content.size(), 0);
    std::uint32_t cd_off = out.size();
    out += cd;
    return out + eocd(copies, cd.size(), cd_off);
}

std::string lying_zip(const std::string& name, const std::string& content,
                      std::uint32_t declared_size, bool right_crc) {
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    // XOR with a nonzero constant changes the checksum whatever its value was.
    if (!right_crc) crc ^= 0xdeadbeef;
    // Only the uncompressed size is taken from the caller; the compressed size stays the real
    // length, so the entry's data still ends where the directory begins.
    std::string out = local_header(name, crc, content.size(), declared_size) + content;
    std::string cd = central(name, crc, content.size(), declared_size, 0);
    std::uint32_t cd_off = out.size();
    out += cd;
    return out + eocd(1, cd.size(), cd_off);
}

fs::path temp_dir(const std::string& tag) {
    // mkdtemp replaces the six X's in place, so the pattern needs a writable string. The caller
    // removes the directory.
    std::string pattern = (fs::temp_directory_path() / ("tavrin-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string zip_bytes(const ZipEntries& entries) {
    auto dir = temp_dir("zip-bytes");
    write_zip(dir / "a.zip", entries);
    std::ifstream in(dir / "a.zip", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // With an error code, a failed cleanup does not throw and the bytes are still returned.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return bytes;
}

}  // namespace tavrin::test
