/*
 * Turns a multipart/form-data body into a list of named parts and copies file parts out to disk.
 * parse_file and parse_bytes take the boundary from the content type and run the same parse over a
 * Source, which hides whether the bytes come from a descriptor or from memory. The parser hops
 * from boundary to boundary, reading headers through a bounded window and copying only text
 * values; a file part stays an offset and a size. A form from parse_file keeps the body's path but
 * no open descriptor, so save opens the body again and needs it still in place and unchanged.
 */
#include "exams/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/text.hpp"

namespace tavrin::exams {

namespace {

// Reads a body by position, from a descriptor or from memory.
class Source {
  public:
    // The bytes are only viewed, so the string behind them must outlive the Source.
    explicit Source(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
    // The descriptor is borrowed: the caller closes it, and only after the last read.
    Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const { return size_; }

    // Up to `n` bytes from `off` appended to `out`; false on a read error.
    bool read(std::uint64_t off, std::size_t n, std::string& out) const {
        // Reading past the end is not an error. It appends nothing, so callers must judge by the
        // length they got.
        if (off >= size_) return true;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - off));
        if (fd_ < 0) {
            out.append(bytes_.substr(off, n));
            return true;
        }
        std::size_t start = out.size();
        out.resize(start + n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd_, out.data() + start + got, n - got, off + got);
            if (r < 0 && errno == EINTR) continue;
            // A zero return means the file is shorter than `size` said: what was read is kept and
            // counts as success. Only a negative return is a failure, and the resize drops the
            // unfilled tail in both cases.
            if (r <= 0) {
                out.resize(start + got);
                return r == 0;
            }
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // Position of the first `needle` at or after `from`, or nothing.
    std::optional<std::uint64_t> find(std::string_view needle, std::uint64_t from,
                                      bool& failed) const {
        if (fd_ < 0) {
            auto p = bytes_.find(needle, from);
            if (p == std::string_view::npos) return std::nullopt;
            return p;
        }
        constexpr std::size_t kChunk = 256 * 1024;
        std::string buf;
        buf.reserve(kChunk + needle.size());
        // Neighbouring windows overlap by one byte less than the needle, so a match that straddles
        // two windows is found whole. With a 10-byte needle a full window is 262144 + 9 bytes and
        // `pos` moves on by 262144, which reads the last 9 bytes again.
        for (std::uint64_t pos = from; pos < size_;) {
            buf.clear();
            if (!read(pos, kChunk + needle.size() - 1, buf)) {
                failed = true;
                return std::nullopt;
            }
            auto p = std::string_view(buf).find(needle);
            if (p != std::string_view::npos) return pos + p;
            // Fewer bytes than the needle can only be the tail of the body. Stopping here also
            // keeps the unsigned subtraction below from wrapping.
            if (buf.size() < needle.size()) break;
            pos += buf.size() - needle.size() + 1;
        }
        return std::nullopt;
    }

  private:
    std::string_view bytes_;
    int fd_ = -1;
    std::uint64_t size_;
};

Error malformed(std::string why) {
    return make_error("multipart: " + std::move(why));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`.
// Gives the first token and the parameters, or nothing when malformed.
struct HeaderValue {
    std::string token;
    std::vector<std::pair<std::string, std::string>> params;
    // Keys are stored in lower case, so `key` must be given in lower case. The pointer is good
    // only while `params` is unchanged.
    const std::string* get(std::string_view key) const {
        for (auto& [k, v] : params)
            if (k == key) return &v;
        return nullptr;
    }
};

// The token and the keys are lowered, while values keep their case. An empty token, a parameter
// without "=" or a quote left open makes the whole value malformed.
std::optional<HeaderValue> parse_header_value(std::string_view v) {
    HeaderValue out;
    auto semi = v.find(';');
    out.token = to_lower_ascii(trim_ascii_space(v.substr(0, semi)));
    if (out.token.empty()) return std::nullopt;
    std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
        if (i >= v.size()) break;
        auto eq = v.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key = to_lower_ascii(trim_ascii_space(v.substr(i, eq - i)));
        if (key.empty()) return std::nullopt;
        i = eq + 1;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        std::string val;
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                char c = v[i++];
                // A backslash inside quotes takes the next character as it is, so an escaped quote
                // does not end the value.
                if (c == '\\' && i < v.size()) {
                    val += v[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    val += c;
                }
            }
            if (!closed) return std::nullopt;
        } else {
            auto end = v.find(';', i);
            // Without a further ";" `end` is npos, and substr cuts the huge length down to the
            // rest of the value.
            val = std::string(trim_ascii_space(v.substr(i, end - i)));
            i = end == std::string_view::npos ? v.size() : end;
        }
        if (key.back() == '*') {
            // RFC 5987: charset'language'percent-encoded
            key.pop_back();
            auto q1 = val.find('\'');
            auto q2 = q1 == std::string::npos ? std::string::npos : val.find('\'', q1 + 1);
            // An extended value in another charset is dropped, which leaves a plain parameter of
            // the same name in force.
            if (q2 == std::string::npos || !iequals(val.substr(0, q1), "utf-8")) continue;
            std::string decoded;
            for (std::size_t k = q2 + 1; k < val.size(); ++k) {
                // `utf-8''a%20b` decodes to "a b". A "%" without two hex digits after it stays in
                // the text as it stands.
                if (val[k] == '%' && k + 2 < val.size() && hex(val[k + 1]) >= 0 &&
                    hex(val[k + 2]) >= 0) {
                    decoded += static_cast<char>(hex(val[k + 1]) * 16 + hex(val[k + 2]));
                    k += 2;
                } else {
                    decoded += val[k];
                }
            }
            // The extended form wins over the plain one.
            std::erase_if(out.params, [&](auto& p) { return p.first == key; });
            out.params.emplace_back(key, std::move(decoded));
            continue;
        }
        // The first of several equal keys wins. This also keeps a plain `filename` that follows
        // `filename*` from replacing the decoded one.
        if (!out.get(key)) out.params.emplace_back(std::move(key), std::move(val));
    }
    return out;
}

// Walks the body once from front to back. At the top of each round `pos` is on the "--" of a
// boundary line; the search for the end of one part yields the start of the next.
Result<std::vector<FormPart>> parse(const Source& src, std::string_view boundary) {
    const std::string dash = "--" + std::string(boundary);
    const std::string delim = "\r\n" + dash;
    std::vector<FormPart> parts;
    std::size_t text_bytes = 0;
    bool failed = false;

    std::string head;
    if (!src.read(0, dash.size(), head)) return malformed("read error");
    std::uint64_t pos;
    if (head == dash) {
        pos = 0;
    } else {
        // Text may stand before the first boundary and is skipped. The match begins at the line
        // break, so adding 2 puts `pos` on the dashes.
        auto p = src.find(delim, 0, failed);
        if (!p) return malformed(failed ? "read error" : "no boundary");
        pos = *p + 2;
    }
    for (;;) {
        // At "--boundary": either the closing "--" or a line break and the
        // part's headers.
        std::uint64_t p = pos + dash.size();
        std::string buf;
        // One window must hold the rest of the boundary line and all headers of the part, so its
        // size is also the limit on the headers. Near the end of the body it comes back shorter.
        if (!src.read(p, MultipartForm::kMaxHeaderBytes, buf)) return malformed("read error");
        // Whatever follows the closing boundary is ignored. A body with nothing but that boundary
        // gives an empty list.
        if (buf.starts_with("--")) return parts;
        std::size_t i = 0;
        while (i < buf.size() && (buf[i] == ' ' || buf[i] == '\t')) ++i;
        if (buf.compare(i, 2, "\r\n") != 0) return malformed("bad boundary line");
        i += 2;
        std::size_t hdr_end;
        // A second line break at once means a part without headers. It has no disposition, so it
        // is passed over further down.
        if (buf.compare(i, 2, "\r\n") == 0) {
            hdr_end = i + 2;
        } else {
            auto e = buf.find("\r\n\r\n", i);
            if (e == std::string::npos) return malformed("part headers too long or cut off");
            // Counted from `p`, just past the blank line. For a window "\r\nA: b\r\n\r\nhi" `i` is
            // 2, the blank line is found at 6 and the content starts at 10.
            hdr_end = e + 4;
        }
        if (parts.size() >= MultipartForm::kMaxParts) return malformed("too many parts");

        FormPart part;
        bool has_disposition = false;
        std::string_view headers(buf.data() + i, hdr_end - i);
        while (!headers.empty()) {
            auto nl = headers.find("\r\n");
            auto line = headers.substr(0, nl);
            headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 2);
            if (line.empty()) continue;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) return malformed("bad part header");
            // Other headers are ignored, though each non-empty line must still have a colon.
            if (!iequals(trim_ascii_space(line.substr(0, colon)), "content-disposition")) continue;
            if (has_disposition) return malformed("two dispositions in one part");
            has_disposition = true;
            auto hv = parse_header_value(line.substr(colon + 1));
            if (!hv || hv->token != "form-data") return malformed("bad content-disposition");
            if (auto* n = hv->get("name")) part.name = *n;
            // The mere presence of `filename` makes a file part, even when it is empty, as
            // browsers send for a file field left blank.
            if (auto* f = hv->get("filename")) part.filename = *f;
        }

        std::uint64_t content = p + hdr_end;
        auto next = src.find(delim, content, failed);
        // Without a following boundary the end of the part is unknown, so a truncated body is
        // refused as a whole instead of giving a shortened part.
        if (!next)
            return malformed(failed ? "read error" : "body cut off before its last boundary");
        part.offset = content;
        // The line break before a boundary belongs to the delimiter, not to the content. With
        // content at 100 and the delimiter at 105 the size is 5 and `pos` becomes 107.
        part.size = *next - content;
        pos = *next + 2;
        // Parts without a name are left out silently and do not count towards the part limit.
        if (!has_disposition || part.name.empty()) continue;
        if (!part.filename) {
            // The total is checked before the read, so text over the limit is never loaded. File
            // parts do not count here.
            text_bytes += part.size;
            if (text_bytes > MultipartForm::kMaxTextBytes) return malformed("text fields too long");
            if (!src.read(part.offset, part.size, part.value)) return malformed("read error");
        }
        parts.push_back(std::move(part));
    }
}

}  // namespace

// The media type is matched without regard to case, but the boundary keeps its case because it is
// compared byte by byte. RFC 2046 allows at most 70 characters.
std::optional<std::string> MultipartForm::boundary_of(std::string_view content_type) {
    auto hv = parse_header_value(content_type);
    if (!hv || hv->token != "multipart/form-data") return std::nullopt;
    auto* b = hv->get("boundary");
    if (!b || b->empty() || b->size() > 70) return std::nullopt;
    return *b;
}

Result<MultipartForm> MultipartForm::parse_file(const std::filesystem::path& body,
                                                std::string_view content_type) {
    auto boundary = boundary_of(content_type);
    if (!boundary) return malformed("not a multipart/form-data body");
    int fd = ::open(body.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(std::strerror(errno));
    // Closes the descriptor on every way out from here, after parse has finished with it.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    std::error_code ec;
    auto size = std::filesystem::file_size(body, ec);
    if (ec) return make_error(ec.message());
    auto parts = parse(Source(fd, size), *boundary);
    if (!parts) return parts.error();
    MultipartForm f;
    // A set `file_` is what tells save to read from disk rather than from `bytes_`.
    f.file_ = body;
    f.parts_ = std::move(*parts);
    return f;
}

Result<MultipartForm> MultipartForm::parse_bytes(std::string body, std::string_view content_type) {
    auto boundary = boundary_of(content_type);
    if (!boundary) return malformed("not a multipart/form-data body");
    MultipartForm f;
    // The body moves into the form before parsing, because the Source views it there. The parts
    // hold offsets rather than pointers, so they stay right when the form itself is moved.
    f.bytes_ = std::move(body);
    auto parts = parse(Source(f.bytes_), *boundary);
    if (!parts) return parts.error();
    f.parts_ = std::move(*parts);
    return f;
}

// The pointers lead into `parts_` and must not outlive it.
std::vector<const FormPart*> MultipartForm::files(std::string_view name) const {
    std::vector<const FormPart*> out;
    for (auto& p : parts_)
        if (p.filename && p.name == name) out.push_back(&p);
    return out;
}

// An absent field and an empty one both give ""; has_value tells them apart.
std::string MultipartForm::value(std::string_view name) const {
    for (auto& p : parts_)
        if (!p.filename && p.name == name) return p.value;
    return {};
}

bool MultipartForm::has_value(std::string_view name) const {
    for (auto& p : parts_)
        if (!p.filename && p.name == name) return true;
    return false;
}

// `part` must come from this same form, since its offset is applied to this form's body.
Status MultipartForm::save(const FormPart& part, const std::filesystem::path& dest) const {
    int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return make_error(std::strerror(errno));
    // Takes the error number as an argument because the close and unlink may overwrite errno.
    auto fail = [&](int err) -> Status {
        ::close(out);
        ::unlink(dest.c_str());
        return make_error(std::strerror(err));
    };
    if (!file_) {
        std::string_view data = std::string_view(bytes_).substr(part.offset, part.size);
        while (!data.empty()) {
            ssize_t w = ::write(out, data.data(), data.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return fail(w < 0 ? errno : EIO);
            data.remove_prefix(static_cast<std::size_t>(w));
        }
    } else {
        int in = ::open(file_->c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return fail(errno);
        loff_t off = static_cast<loff_t>(part.offset);
        std::uint64_t left = part.size;
        std::vector<char> buf;
        while (left > 0) {
            // The call advances `off` and the position of `out` by what it copied, so the plain
            // copy can take over midway without losing or repeating bytes.
            ssize_t n = ::copy_file_range(in, &off, out, nullptr, left, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                // Plain copy when the kernel cannot copy between these files.
                buf.resize(1 << 20);
                while (left > 0) {
                    ssize_t r =
                        ::pread(in, buf.data(), std::min<std::uint64_t>(left, buf.size()), off);
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) {
                        int err = r < 0 ? errno : EIO;
                        ::close(in);
                        return fail(err);
                    }
                    for (ssize_t done = 0; done < r;) {
                        ssize_t w = ::write(out, buf.data() + done, r - done);
                        if (w < 0 && errno == EINTR) continue;
                        if (w <= 0) {
                            int err = w < 0 ? errno : EIO;
                            ::close(in);
                            return fail(err);
                        }
                        done += w;
                    }
                    // pread leaves `off` alone, so it is advanced by hand once the block is
                    // written in full.
                    off += r;
                    left -= static_cast<std::uint64_t>(r);
                }
                break;
            }
            // Zero with bytes still to copy means the body has become shorter since it was parsed.
            // Treating it as an I/O error keeps the loop from spinning.
            if (n <= 0) {
                int err = n < 0 ? errno : EIO;
                ::close(in);
                return fail(err);
            }
            left -= static_cast<std::uint64_t>(n);
        }
        ::close(in);
    }
    // Some file systems report a failed write only on close. The descriptor is gone even then, so
    // `fail` is not used, as it would close it twice.
    if (::close(out) != 0) {
        int err = errno;
        ::unlink(dest.c_str());
        return make_error(std::strerror(err));
    }
    return {};
}

}  // namespace tavrin::exams
