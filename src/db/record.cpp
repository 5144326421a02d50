/*
 * Builds the quoted names and column lists that the record templates splice into their SQL, and
 * tells which columns insert stamps with the current time.
 */
#include "db/record.hpp"
#include "db/select_list.hpp"

namespace tavrin::db::detail {

std::string quote_ident(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        // Doubling a backtick keeps it part of the name instead of ending the identifier.
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

std::string select_list(const Table& t) {
    // Without db:: the name would also find this very function.
    return db::select_list(t);
}

}  // namespace tavrin::db::detail

namespace tavrin::db {

std::string select_list(const Table& t, std::string_view alias) {
    std::string out;
    for (auto& c : t.columns) {
        if (!out.empty()) out += ", ";
        if (!alias.empty()) {
            // The alias goes in unquoted, unlike the column name.
            out += alias;
            out += '.';
        }
        out += detail::quote_ident(c.name);
    }
    return out;
}

}  // namespace tavrin::db

namespace tavrin::db::detail {

bool is_auto_timestamp(std::string_view column) {
    return column == "created_at" || column == "updated_at";
}

}  // namespace tavrin::db::detail
