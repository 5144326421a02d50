/*
 * Turns exported CSV text and XLSX bytes into tables of strings that tests can compare cell by
 * cell. The CSV side is one pass over the characters with two flags for quoting. The XLSX side
 * looks up entries of the unpacked archive by name, loads the shared strings first, then walks the
 * cells of the sheet and puts each at the row and column its reference names. It matches text
 * patterns instead of parsing XML, so it relies on the order of attributes and on tag names
 * without a prefix.
 */
#include "support/sheets.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "support/zip_files.hpp"

namespace tavrin::test {

// A lone CR or LF outside quotes is ordinary field text, and a blank line gives a record with one
// empty field. The input a,"b""c" gives one record with the fields a and b"c.
Table parse_csv(const std::string& text) {
    Table out;
    std::vector<std::string> record;
    std::string field;
    // was_quoted outlives quoted until the field ends. It is what still marks a field as quoted
    // when the quotes held nothing.
    bool quoted = false, was_quoted = false;
    std::size_t i = 0;
    auto end_field = [&] {
        record.push_back(std::move(field));
        // A moved-from string has no specified content, so it is cleared before the next field
        // appends to it.
        field.clear();
        was_quoted = false;
    };
    while (i < text.size()) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    i += 2;
                    continue;
                }
                quoted = false;
                ++i;
                continue;
            }
            field += c;
            ++i;
            continue;
        }
        if (c == '"') {
            if (!field.empty() || was_quoted) throw std::runtime_error("quote inside a field");
            quoted = was_quoted = true;
            ++i;
        } else if (c == ',') {
            end_field();
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            end_field();
            out.push_back(std::move(record));
            record.clear();
            i += 2;
        } else {
            if (was_quoted) throw std::runtime_error("text after a closing quote");
            field += c;
            ++i;
        }
    }
    if (quoted) throw std::runtime_error("unclosed quote");
    // A final CR LF leaves both empty and adds no extra record, while a final comma leaves the
    // record non-empty and so yields one last empty field.
    if (!field.empty() || !record.empty()) {
        end_field();
        out.push_back(std::move(record));
    }
    return out;
}

namespace {

std::string unescape_xml(std::string s) {
    // The entry for the ampersand stands last, so that &amp;lt; comes out as &lt; and not as <.
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (auto& [from, to] : kEntities) {
        std::string f = from;
        // Steps past the inserted text, so that an & just produced is not matched again together
        // with what follows it.
        for (std::size_t at = 0; (at = s.find(f, at)) != std::string::npos;
             at += std::string(to).size())
            s.replace(at, f.size(), to);
    }
    // Character references (&#13; and the like).
    std::regex ref("&#(x?)([0-9A-Fa-f]+);");
    std::string out;
    std::sregex_iterator it(s.begin(), s.end(), ref), none;
    std::size_t last = 0;
    for (; it != none; ++it) {
        out += s.substr(last, static_cast<std::size_t>(it->position()) - last);
        // The captured x selects base 16, so &#x41; and &#65; both give A.
        long code = std::stol((*it)[2].str(), nullptr, (*it)[1].length() ? 16 : 10);
        if (code < 0x80) out += static_cast<char>(code);
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    out += s.substr(last);
    return out;
}

// All text runs of a string item (<t> pieces), joined.
std::string text_runs(const std::string& xml) {
    // The name must be followed by a space or >, which keeps out longer names that begin with t.
    // An empty <t/> leaves the first group unset and adds nothing.
    static const std::regex t("<t(?: [^>]*)?>([\\s\\S]*?)</t>|<t(?: [^>]*)?/>");
    std::string out;
    for (std::sregex_iterator it(xml.begin(), xml.end(), t), none; it != none; ++it)
        out += unescape_xml((*it)[1].str());
    return out;
}

// Reads the letters as base 26 with digits 1 to 26 and makes both parts zero-based. For AB12 the
// column is 1 * 26 + 2 = 28, less one is 27, and the row is 11.
std::pair<int, int> cell_position(const std::string& ref) {
    int col = 0;
    std::size_t i = 0;
    for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i)
        col = col * 26 + (ref[i] - 'A' + 1);
    return {std::stoi(ref.substr(i)) - 1, col - 1};
}

}  // namespace

Worksheet read_first_worksheet(const std::string& xlsx_bytes) {
    auto entries = read_zip_bytes(xlsx_bytes);
    auto sheet = entries.find("xl/worksheets/sheet1.xml");
    if (sheet == entries.end()) throw std::runtime_error("no xl/worksheets/sheet1.xml");
    Worksheet w;
    w.xml = sheet->second;

    // Cells of type s refer to these by position, so an item without text still takes its place in
    // the list.
    std::vector<std::string> shared;
    if (auto ss = entries.find("xl/sharedStrings.xml"); ss != entries.end()) {
        static const std::regex si("<si>([\\s\\S]*?)</si>");
        for (std::sregex_iterator it(ss->second.begin(), ss->second.end(), si), none; it != none;
             ++it)
            shared.push_back(text_runs((*it)[1].str()));
    }

    // The attribute group is lazy, so a self-closing cell ends at its own /> and not at the </c>
    // of a later cell; its body is then empty.
    static const std::regex cell("<c r=\"([A-Z]+[0-9]+)\"([^>]*?)(?:/>|>([\\s\\S]*?)</c>)");
    static const std::regex type("t=\"([a-zA-Z]+)\"");
    static const std::regex value("<v>([\\s\\S]*?)</v>");
    for (std::sregex_iterator it(w.xml.begin(), w.xml.end(), cell), none; it != none; ++it) {
        auto [row, col] = cell_position((*it)[1].str());
        std::string attrs = (*it)[2].str(), body = (*it)[3].str(), text;
        std::smatch m;
        std::string t = std::regex_search(attrs, m, type) ? m[1].str() : "n";
        if (t == "inlineStr") {
            text = text_runs(body);
        } else if (std::regex_search(body, m, value)) {
            // at() throws when the index lies beyond the shared strings.
            text = t == "s" ? shared.at(std::stoul(m[1].str())) : unescape_xml(m[1].str());
        }
        // Rows and columns grow on demand and gaps become empty strings: a first cell C3 makes
        // three rows, the last with three fields.
        if (w.cells.size() <= static_cast<std::size_t>(row)) w.cells.resize(row + 1);
        auto& r = w.cells[row];
        if (r.size() <= static_cast<std::size_t>(col)) r.resize(col + 1);
        r[col] = text;
    }

    // The widest row is known only once all cells are placed, so padding needs a pass of its own.
    std::size_t width = 0;
    for (auto& r : w.cells) width = std::max(width, r.size());
    for (auto& r : w.cells) r.resize(width);

    std::smatch m;
    static const std::regex pane("<pane [^>]*topLeftCell=\"([A-Z]+[0-9]+)\"[^>]*state=\"frozen\"");
    if (std::regex_search(w.xml, m, pane)) w.frozen_top_left = m[1].str();
    static const std::regex col("<col min=\"([0-9]+)\" max=\"([0-9]+)\" width=\"([0-9.]+)\"");
    // One element can cover several columns: min 2 and max 4 set the keys 1, 2 and 3 to the same
    // width.
    for (std::sregex_iterator it(w.xml.begin(), w.xml.end(), col), none; it != none; ++it)
        for (int c = std::stoi((*it)[1].str()); c <= std::stoi((*it)[2].str()); ++c)
            w.widths[c - 1] = std::stod((*it)[3].str());
    return w;
}

}  // namespace tavrin::test
