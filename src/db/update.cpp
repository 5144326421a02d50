/*
 * Builds the text of UPDATE and multi-row INSERT statements, leaving a ? for each value. The
 * values are bound by the templates in the header, so the order of placeholders here and the order
 * of parameters there must change together.
 */
#include "db/update.hpp"

#include "db/record.hpp"

namespace tavrin::db {

using detail::quote_ident;

// Placeholders come out as the sets, then updated_at if asked for, then those inside `where`. At
// least one assignment is needed, or SET is left empty.
std::string update_sql(std::string_view table, const std::vector<Set>& sets, std::string_view where,
                       bool touch_updated_at) {
    std::string sql = "UPDATE " + quote_ident(table) + " SET ";
    bool first = true;
    auto assign = [&](std::string_view column) {
        if (!first) sql += ", ";
        first = false;
        sql += quote_ident(column);
        sql += " = ?";
    };
    for (auto& s : sets) assign(s.column);
    if (touch_updated_at) assign("updated_at");
    sql += " WHERE ";
    sql += where;
    return sql;
}

// With two columns and two rows the VALUES part reads (?, ?), (?, ?). `columns` must not be empty,
// as its first entry also serves the no-change case.
std::string upsert_sql(const Upsert& u) {
    std::string cols, row = "(";
    for (std::size_t i = 0; i < u.columns.size(); ++i) {
        if (i) {
            cols += ", ";
            row += ", ";
        }
        cols += quote_ident(u.columns[i]);
        row += '?';
    }
    row += ')';
    std::string sql = "INSERT INTO " + quote_ident(u.table) + " (" + cols + ") VALUES ";
    sql.reserve(sql.size() + u.rows.size() * (row.size() + 2) + 64);
    for (std::size_t i = 0; i < u.rows.size(); ++i) {
        if (i) sql += ", ";
        sql += row;
    }
    sql += " ON DUPLICATE KEY UPDATE ";
    bool first = true;
    auto assign = [&](std::string_view c, bool add) {
        if (!first) sql += ", ";
        first = false;
        auto q = quote_ident(c);
        sql += q + " = ";
        if (add) sql += q + " + ";
        sql += "VALUES(" + q + ")";
    };
    for (auto c : u.replace) assign(c, false);
    for (auto c : u.add) assign(c, true);
    if (first) {
        // Nothing to change on a duplicate: keep the stored row as it is.
        auto q = quote_ident(u.columns.front());
        sql += q + " = " + q;
    }
    return sql;
}

}  // namespace tavrin::db
