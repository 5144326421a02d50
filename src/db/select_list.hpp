// The column list of a table, for reading whole records, also out of a
// joined row (with the table's alias in the query).
#pragma once

#include <string>
#include <string_view>

#include "db/schema.hpp"

namespace tavrin::db {

// "x.`a`, x.`b`, ..." with alias "x"; "`a`, `b`, ..." without one.
std::string select_list(const Table& t, std::string_view alias = {});

}  // namespace tavrin::db
