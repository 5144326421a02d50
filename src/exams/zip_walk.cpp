/*
 * Finds where each entry of a ZIP file lies, working from the end of the file towards the front
 * through a caller's read function. The end record gives the place of the central directory, each
 * directory record leads to a local header, and that header gives the start of the data. A broken
 * link in this chain ends the walk with nothing rather than a partial list. A last pass over the
 * gathered spans marks those that share bytes.
 */
#include "exams/zip_walk.hpp"

#include <algorithm>
#include <numeric>

namespace tavrin::exams {

namespace {

// Little-endian number of `n` bytes, at most 8: bytes 50 4B 05 06 give 0x06054b50. There is no
// bounds check, so callers check the length first.
std::uint64_t le(const std::string& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

constexpr std::uint32_t kEocd = 0x06054b50, kEocd64 = 0x06064b50, kLocator64 = 0x07064b50,
                        kCentral = 0x02014b50, kLocal = 0x04034b50;

}  // namespace

std::optional<std::vector<ZipEntrySpan>> walk_zip_entries(const ReadAt& read, std::uint64_t size,
                                                          std::size_t max_entries) {
    if (size < 22) return std::nullopt;
    // The end record is 22 bytes plus a comment of at most 65535, so it must begin within this
    // tail.
    std::uint64_t tail_len = std::min<std::uint64_t>(size, 22 + 65535);
    std::string tail = read(size - tail_len, tail_len);
    if (tail.size() != tail_len) return std::nullopt;
    std::size_t e = std::string::npos;
    // Backwards from the last place where 22 bytes still fit; a 22-byte tail tries only i = 0.
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
        if (le(tail, i, 4) == kEocd) {
            e = i;
            break;
        }
    }
    if (e == std::string::npos) return std::nullopt;
    std::uint64_t eocd_at = size - tail_len + e;
    std::uint64_t count = le(tail, e + 10, 2);
    std::uint64_t cd_size = le(tail, e + 12, 4);
    std::uint64_t cd_off = le(tail, e + 16, 4);
    // A field filled with ones means the real value is in the Zip64 end record, found through the
    // 20-byte locator just before the plain one.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
        if (eocd_at < 20) return std::nullopt;
        std::string loc = read(eocd_at - 20, 20);
        if (loc.size() != 20 || le(loc, 0, 4) != kLocator64) return std::nullopt;
        std::uint64_t at = le(loc, 8, 8);
        std::string z = read(at, 56);
        if (z.size() != 56 || le(z, 0, 4) != kEocd64) return std::nullopt;
        count = le(z, 32, 8);
        cd_size = le(z, 40, 8);
        cd_off = le(z, 48, 8);
    }
    // Compared by subtraction, since cd_off + cd_size could wrap around in 64 bits.
    if (cd_off > size || cd_size > size - cd_off) return std::nullopt;
    if (count > max_entries) count = max_entries;

    std::vector<ZipEntrySpan> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 65536)));
    // The directory is read in slices, so its size costs no memory.
    std::uint64_t pos = cd_off, cd_end = cd_off + cd_size;
    for (std::uint64_t k = 0; k < count; ++k) {
        // Cannot underflow: pos moves only by a `rec` already checked to fit before cd_end.
        if (cd_end - pos < 46) return std::nullopt;
        std::string h = read(pos, 46);
        if (h.size() != 46 || le(h, 0, 4) != kCentral) return std::nullopt;
        std::uint64_t comp = le(h, 20, 4), uncomp = le(h, 24, 4), off = le(h, 42, 4);
        std::size_t name_len = le(h, 28, 2), extra_len = le(h, 30, 2), comment_len = le(h, 32, 2);
        std::uint64_t rec = 46 + name_len + extra_len + comment_len;
        if (cd_end - pos < rec) return std::nullopt;
        std::string var = read(pos + 46, name_len + extra_len);
        if (var.size() != name_len + extra_len) return std::nullopt;
        ZipEntrySpan s;
        s.name = var.substr(0, name_len);
        // Zip64 sizes and offset, in this order, for fields that overflowed.
        for (std::size_t x = name_len; x + 4 <= var.size();) {
            std::size_t id = le(var, x, 2), len = le(var, x + 2, 2);
            if (x + 4 + len > var.size()) break;
            if (id == 0x0001) {
                std::size_t f = x + 4;
                // Only a field holding 0xFFFFFFFF uses up eight bytes. With uncomp and off so
                // marked and comp = 100, the first eight go to uncomp and the next eight to off.
                auto take = [&](std::uint64_t& v) {
                    if (v != 0xFFFFFFFF) return;
                    if (f + 8 <= x + 4 + len) {
                        v = le(var, f, 8);
                        f += 8;
                    }
                };
                take(uncomp);
                take(comp);
                take(off);
            }
            x += 4 + len;
        }
        std::string lh = read(off, 30);
        if (lh.size() != 30 || le(lh, 0, 4) != kLocal) return std::nullopt;
        // The local header has its own name and extra lengths, which may differ from the
        // directory's.
        std::uint64_t data = off + 30 + le(lh, 26, 2) + le(lh, 28, 2);
        if (data > size || comp > size - data) return std::nullopt;
        s.start = off;
        s.end = data + comp;
        s.compressed = comp;
        s.uncompressed = uncomp;
        out.push_back(std::move(s));
        pos += rec;
    }

    // An entry overlaps when its bytes begin before those of an earlier
    // entry (by position) end; both are marked.
    std::vector<std::size_t> order(out.size());
    // Sorts indexes, so `out` keeps directory order.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return out[a].start < out[b].start; });
    std::uint64_t max_end = 0;
    std::size_t holder = 0;
    // Compares with the furthest end so far, not just the neighbour: for 0-100, 10-20 and 50-60,
    // the third still meets the first. Spans that only touch do not overlap.
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto& s = out[order[i]];
        if (i > 0 && s.start < max_end) {
            s.overlaps = true;
            out[holder].overlaps = true;
        }
        if (i == 0 || s.end > max_end) {
            max_end = s.end;
            holder = order[i];
        }
    }
    return out;
}

}  // namespace tavrin::exams
