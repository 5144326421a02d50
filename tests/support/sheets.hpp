// Reading exported sheets back the way a spreadsheet program would: CSV by
// RFC 4180, and the first worksheet of an XLSX archive from its XML.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavrin::test {

using Table = std::vector<std::vector<std::string>>;

// Records split on CRLF outside quotes, fields on commas, quoted fields
// unquoted with "" read as one quote. Throws on a quote that never closes
// or a quote inside an unquoted field. Expects no byte-order mark.
Table parse_csv(const std::string& text);

struct Worksheet {
    Table cells;  // by row and column, every row as wide as the widest; "" where no cell
    std::string frozen_top_left;   // topLeftCell of a frozen pane, or ""
    std::map<int, double> widths;  // 0-based column -> width of a <col>
    std::string xml;               // the worksheet's XML as stored
};
// The first worksheet of an XLSX archive's bytes, with inline and shared
// strings resolved and numbers as written; throws when it is not there.
Worksheet read_first_worksheet(const std::string& xlsx_bytes);

}  // namespace tavrin::test
