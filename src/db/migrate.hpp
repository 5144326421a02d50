// Brings the database to the current schema at start-up. Safe to run again:
// an up-to-date database is left as it is.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"

namespace tavrin::db {

// Creates or extends `tables` in order (missing tables, columns and indexes
// are added, differing column definitions altered; nothing is dropped) and
// carries the one-way upgrades from the older Wi-Fi and blocked-app schema.
Status AutoMigrate(Database& db, const std::vector<const Table*>& tables);

// DDL pieces, exposed for tests.
std::string column_definition(const Column& c, bool fractional_seconds = true);
std::string create_table_sql(const Table& t, bool fractional_seconds = true);

}  // namespace tavrin::db
