// In-process access to the throwaway database for tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "support/test_env.hpp"

namespace tavrin::test {

// Connects to (creating when missing) the named database, without migrating.
std::unique_ptr<db::Database> connect_database(const std::string& name);
// A new database with the current schema.
std::unique_ptr<db::Database> fresh_database();

// Creates an active staff account and gives a valid token for it
// (JWT_SECRET of the test process must match the server's).
std::string make_staff_token(db::Database& db, const std::string& email,
                             const std::string& password = "password123");

// A lock held by another client of the database until destroyed, to make the
// server's statements on it fail once its DB_TIMEOUT runs out. `lock` runs
// in order on a connection of its own ("LOCK TABLES t WRITE", or "START
// TRANSACTION" and locking reads); `release` runs at the end.
class HeldLock {
  public:
    HeldLock(db::Database& db, const std::vector<std::string>& lock, std::string release);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    std::optional<db::Lease> lease_;
    std::string release_;
};

// Whether a statement of another connection that contains `text` ("FROM
// student_sessions", say) waits on a table lock; asked for up to 5 s.
bool waits_on_table_lock(db::Database& db, const std::string& text);

// The JWT_SECRET that ServerProcess gives the server; tests set it too.
inline constexpr const char* kTestJwtSecret = "integration-test-secret";

}  // namespace tavrin::test

#define TAVRIN_REQUIRE_DB()                                                            \
    do {                                                                               \
        if (!::tavrin::test::test_db()) GTEST_SKIP() << "no test database configured"; \
    } while (0)
