#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "db/database.hpp"

namespace tavrin::db {

// Connects to the server, creates the database when it is missing
// (utf8mb4 / utf8mb4_unicode_ci) and gives the pool that works in it. The
// DB_TIMEOUT setting bounds its reads, writes and waits for a connection.
Result<std::unique_ptr<Database>> ConnectDB(const std::string& host, const std::string& port,
                                            const std::string& user, const std::string& password,
                                            const std::string& name);

}  // namespace tavrin::db
