// Writes that touch only the columns they name. Slow work (bcrypt, an outside
// call, a file write) between reading a row and writing it back must never
// undo a concurrent change of another column, so whole-row saves are reserved
// for rows nobody else writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "db/value.hpp"

namespace tavrin::db {

struct Set {
    std::string_view column;
    Value value;
};

// UPDATE `table` SET `a` = ?, ... [, `updated_at` = now] WHERE <where>.
// `where` is code-written SQL whose values come from `where_params`.
std::string update_sql(std::string_view table, const std::vector<Set>& sets, std::string_view where,
                       bool touch_updated_at);

template <class Db>
Result<ExecResult> update_columns(Db& db, std::string_view table, std::vector<Set> sets,
                                  std::string_view where, const Params& where_params,
                                  bool touch_updated_at = true) {
    std::string sql = update_sql(table, sets, where, touch_updated_at);
    Params params;
    params.reserve(sets.size() + 1 + where_params.size());
    for (auto& s : sets) params.push_back(std::move(s.value));
    if (touch_updated_at) params.push_back(round_ms(now()));
    params.insert(params.end(), where_params.begin(), where_params.end());
    return db.exec(sql, params);
}

// A multi-row INSERT ... ON DUPLICATE KEY UPDATE. Columns in `replace` take
// the new row's value; columns in `add` add it to the stored one, so reports
// that race each other all count.
struct Upsert {
    std::string_view table;
    std::vector<std::string_view> columns;
    std::vector<Params> rows;  // each row holds one value per column
    std::vector<std::string_view> replace;
    std::vector<std::string_view> add;
};

std::string upsert_sql(const Upsert& u);

template <class Db>
Result<ExecResult> upsert(Db& db, const Upsert& u) {
    if (u.rows.empty()) return ExecResult{};
    Params params;
    params.reserve(u.rows.size() * u.columns.size());
    for (auto& row : u.rows) params.insert(params.end(), row.begin(), row.end());
    return db.exec(upsert_sql(u), params);
}

}  // namespace tavrin::db
