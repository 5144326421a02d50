/*
 * Turns dotenv text into key and value pairs in file order, then puts them into the process
 * environment. parse() walks the text by byte position, one line or entry per turn; the value's
 * form decides where the next turn starts, because a quoted value can cross newlines. load()
 * parses the whole file before setting anything, so a syntax error leaves the environment
 * untouched.
 */
#include "core/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrin::dotenv {

namespace {

bool is_space(char c) {
    // Counting '\r' as blank makes files with CRLF line ends read like those with LF.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool valid_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<Entries> parse(std::string_view text) {
    Entries out;
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = trim(text.substr(pos, eol - pos));
        ++line_no;
        // On a last line without a newline this is one past the end of the text, which simply ends
        // the loop.
        size_t next = eol + 1;
        if (line.empty() || line.front() == '#') {
            pos = next;
            continue;
        }
        if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return make_error("unexpected character in .env line " + std::to_string(line_no));
        }
        std::string key(trim(line.substr(0, eq)));
        if (!valid_key(key)) {
            return make_error("invalid variable name in .env line " + std::to_string(line_no));
        }
        // The value starts right after '=' in the original text: quoted values
        // may run over several lines.
        size_t vstart = pos + (line.data() - (text.data() + pos)) + eq + 1;
        while (vstart < text.size() && (text[vstart] == ' ' || text[vstart] == '\t')) ++vstart;
        // As an example of the offset above, in "  export A=1" the trimmed line starts at 9 and
        // '=' is at 1 within it, so the value starts at 11.
        std::string value;
        if (vstart < text.size() && (text[vstart] == '"' || text[vstart] == '\'')) {
            char q = text[vstart];
            size_t i = vstart + 1;
            bool closed = false;
            for (; i < text.size(); ++i) {
                char c = text[i];
                if (c == q) {
                    closed = true;
                    break;
                }
                // Only double quotes give the backslash a meaning. Stepping over the next
                // character here keeps an escaped quote from closing the value; a backslash that
                // ends the text is kept as it is.
                if (q == '"' && c == '\\' && i + 1 < text.size()) {
                    char n = text[++i];
                    switch (n) {
                        case 'n':
                            value += '\n';
                            break;
                        case 't':
                            value += '\t';
                            break;
                        case 'r':
                            value += '\r';
                            break;
                        // Covers \" and \\, and reduces any other escape to its second character.
                        default:
                            value += n;
                            break;
                    }
                    continue;
                }
                value += c;
            }
            if (!closed) {
                return make_error("unterminated quoted value in .env line " +
                                  std::to_string(line_no));
            }
            // Skip the rest of the closing line (a trailing comment).
            size_t e = text.find('\n', i);
            // The search began at the closing quote, so newlines inside the value are already
            // behind it.
            next = e == std::string_view::npos ? text.size() : e + 1;
        } else {
            std::string_view raw = text.substr(vstart, eol - std::min(vstart, eol));
            // The space is required, so "a#b" stays whole while "a #b" gives "a".
            size_t hash = raw.find(" #");
            if (hash != std::string_view::npos) raw = raw.substr(0, hash);
            value = std::string(trim(raw));
        }
        out.emplace_back(std::move(key), std::move(value));
        pos = next;
    }
    return out;
}

Status load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error("open " + path + ": no such file or directory");
    std::stringstream ss;
    ss << in.rdbuf();
    auto entries = parse(ss.str());
    if (!entries) return entries.error();
    // With overwrite 0 the first value wins: A=1 followed by A=2 leaves 1. setenv may race with
    // other threads reading the environment, so this belongs before they start.
    for (auto& [k, v] : *entries) setenv(k.c_str(), v.c_str(), /*overwrite=*/0);
    return {};
}

}  // namespace tavrin::dotenv
