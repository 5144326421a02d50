/*
 * Works out where exam files live, what they are called and how they are typed, and cleans or
 * escapes text for names, quoted strings and queries. The directory functions build on one another
 * from upload_root and only compute paths; they create nothing. Inline viewing and the MIME type
 * come from one table, looked up by lower-case extension. The text functions keep no state and
 * work on bytes, so UTF-8 is decoded only where quoting needs whole characters.
 */
#include "exams/layout.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/text.hpp"

namespace tavrin::exams {

// The environment is read on each call, and an empty value counts as unset. The fallback is
// relative, so it depends on the process's working directory.
fs::path upload_root() {
    const char* v = std::getenv("UPLOAD_DIR");
    if (!v || !*v) return "uploads";
    return v;
}

fs::path examRoomDir(std::uint64_t room_id) {
    return upload_root() / "exams" / std::to_string(room_id);
}

fs::path paper_dir(std::uint64_t room_id, std::uint64_t paper_id) {
    return examRoomDir(room_id) / "papers" / std::to_string(paper_id);
}

// With the default root, room 7 and paper 3 give uploads/exams/7/papers/3/resources.
fs::path paper_resources_dir(std::uint64_t room_id, std::uint64_t paper_id) {
    return paper_dir(room_id, paper_id) / "resources";
}

fs::path submission_dir(std::uint64_t room_id, std::int64_t student_rk_id) {
    return examRoomDir(room_id) / "submissions" / std::to_string(student_rk_id);
}

// Cuts at either kind of slash whatever the platform, so "C:\work\a.zip" gives "a.zip". A name
// ending in a slash leaves nothing and is refused, as are the dot names, which would point at a
// directory, and a NUL, where C file calls would end the name.
std::optional<std::string> checked_base_name(std::string_view uploaded) {
    auto cut = uploaded.find_last_of("/\\");
    std::string_view base = cut == std::string_view::npos ? uploaded : uploaded.substr(cut + 1);
    if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::string(base);
}

// Only the last extension goes: "a.tar.gz" gives "a.tar", and ".zip" gives an empty string.
std::string name_without_extension(std::string_view base) {
    auto dot = base.rfind('.');
    return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

// The dot is kept in the result. A slash after the last dot means the dot belongs to a directory,
// so "v1.2/readme" has no extension.
std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    auto ext = name.substr(dot);
    if (ext.find_first_of("/\\") != std::string_view::npos) return {};
    return to_lower_ascii(ext);
}

// Local time in zero-padded fields of fixed width, so one student's files sort by name in order of
// local time.
std::string submission_file_name(Time at, std::int64_t student_rk_id) {
    auto lt = to_local(at);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{}.zip", lt.year, lt.month, lt.day, lt.hour,
                       lt.minute, lt.second, student_rk_id);
}

namespace {

struct ViewType {
    std::string_view ext, mime;
};
// Extensions must be written in lower case with their dot, as extension_of returns them. Adding a
// row both allows inline viewing and sets the type sent.
constexpr ViewType kViewTypes[] = {
    {".pdf", "application/pdf"}, {".png", "image/png"},  {".txt", "text/plain; charset=utf-8"},
    {".gif", "image/gif"},       {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
};

const ViewType* view_type(std::string_view name) {
    auto ext = extension_of(name);
    for (auto& t : kViewTypes)
        if (t.ext == ext) return &t;
    return nullptr;
}

// One UTF-8 sequence at s[i]: the code point and its length, or -1 when the
// bytes are not valid UTF-8.
std::pair<long, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    // Lead bytes 0x80 to 0xC1 give length 0: they are continuation bytes or could only start an
    // overlong form. A sequence cut off by the end of the text is rejected before its bytes are
    // read.
    std::size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return {-1, 1};
    // The mask drops the length bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F,
    // leaving 3; the loop then adds 0x29 to give 0xE9.
    long cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {-1, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms by the least value each length may carry: E0 80 AF decodes to 0x2F,
    // below 0x800. Surrogates and values past 0x10FFFF fail as well.
    static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, n};
}

}  // namespace

bool examFileCanViewInline(std::string_view file_name) {
    return view_type(file_name) != nullptr;
}

std::string examViewMimeType(std::string_view file_name) {
    auto* t = view_type(file_name);
    return std::string(t ? t->mime : "application/octet-stream");
}

// Each pass advances by the length decode_utf8 reports, which is 1 for a bad byte, so decoding
// resumes at the very next byte.
std::string go_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode_utf8(s, i);
        if (cp < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0) && cp != 0xAD &&
                   cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF) {
            out.append(s.substr(i, n));
        } else {
            switch (cp) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (cp < 0x80)
                        out += fmt::format("\\x{:02x}", cp);
                    else if (cp < 0x10000)
                        out += fmt::format("\\u{:04x}", cp);
                    else
                        out += fmt::format("\\U{:08x}", cp);
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

// Works byte by byte, so a two-byte character becomes two escapes, C3 A9 giving %C3%A9. A space
// becomes "+", and a real plus sign becomes %2B, which keeps them apart.
std::string query_escape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string sanitizePathPart(std::string_view text) {
    auto t = trim_ascii_space(text);
    std::string out;
    bool in_run = false;
    for (char ch : t) {
        // Unsigned, because with a signed char the bytes of non-ASCII letters would be negative
        // and count as control characters.
        auto c = static_cast<unsigned char>(ch);
        bool bad = c < 0x20 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos;
        if (bad) {
            // A run of bad characters gives a single underscore: "a:/b" becomes "a_b".
            if (!in_run) out += '_';
            in_run = true;
        } else {
            out += ch;
            in_run = false;
        }
    }
    // Spaces and dots are stripped from both ends, so ".." cannot survive as a folder name; text
    // made only of them becomes "unknown".
    auto b = out.find_first_not_of(" .");
    if (b == std::string::npos) return "unknown";
    auto e = out.find_last_not_of(" .");
    return out.substr(b, e - b + 1);
}

// "unknown" from sanitizePathPart marks a missing part, so a code or name that literally reads
// "unknown" is dropped too. Different students can get the same result; FolderNames is what makes
// names unique.
std::string studentSubmissionFolder(std::string_view student_code, std::string_view full_name) {
    auto code = sanitizePathPart(student_code);
    auto name = sanitizePathPart(full_name);
    bool has_code = code != "unknown", has_name = name != "unknown";
    if (has_code && has_name) return code + "_" + name;
    if (has_code) return code;
    if (has_name) return name;
    return "sinh_vien";
}

// Whole parts are compared, with case: "a/.git/config" is skipped, ".github/x" is not. Backslashes
// count as separators, since archives may carry either kind.
bool shouldSkipBundledPath(std::string_view rel) {
    std::string p(trim_ascii_space(rel));
    for (auto& c : p)
        if (c == '\\') c = '/';
    if (p.empty()) return true;
    std::string_view rest = p, last;
    for (;;) {
        auto cut = rest.find('/');
        auto part = rest.substr(0, cut);
        if (part == ".git" || part == ".svn" || part == ".hg" || part == "__MACOSX") return true;
        last = part;
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    // These names count only as the final part, so a file inside a folder called "desktop.ini" is
    // kept.
    return last == ".DS_Store" || last == "Thumbs.db" || last == "desktop.ini";
}

}  // namespace tavrin::exams
