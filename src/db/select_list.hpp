// The column list of one table of a join, for reading whole records out of
// a joined row.
#pragma once

#include <string>
#include <string_view>

#include "db/schema.hpp"

namespace tavrin::db::detail {

// "x.`a`, x.`b`, ..." (without an alias, as select_list(t)).
std::string select_list(const Table& t, std::string_view alias);

}  // namespace tavrin::db::detail
