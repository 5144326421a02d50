/*
 * Gives tests direct access to the configured database server: it opens databases, builds new ones
 * with the tables of the models and creates staff accounts with a token. It can also hold locks on
 * a separate connection and watch the server's process list, so a test can make statements wait
 * and see them do so. Setup steps that fail throw with the database's or the auth code's message.
 */
#include "support/test_database.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "auth/password.hpp"
#include "auth/token.hpp"
#include "db/connect.hpp"
#include "db/migrate.hpp"
#include "db/record.hpp"
#include "models/all_tables.hpp"
#include "models/staff.hpp"
#include "support/test_env.hpp"

namespace tavrin::test {

std::unique_ptr<db::Database> connect_database(const std::string& name) {
    const TestDb* t = test_db();
    if (!t) throw std::runtime_error("no test database configured");
    auto db = db::ConnectDB(t->host, t->port, t->user, t->password, name);
    if (!db) throw std::runtime_error(db.error().message);
    return std::move(*db);
}

HeldLock::HeldLock(db::Database& db, const std::vector<std::string>& lock, std::string release)
    : release_(std::move(release)) {
    auto lease = db.acquire();
    if (!lease) throw std::runtime_error(lease.error().message);
    lease_.emplace(std::move(*lease));
    for (auto& sql : lock) {
        // Locking reads give rows, which only query() takes.
        Status st;
        // The test is case-sensitive, so a locking read has to begin with SELECT in capitals.
        if (!sql.starts_with("SELECT")) {
            st = (*lease_)->exec_text(sql);
        } else if (auto rows = (*lease_)->query(sql); !rows) {
            st = rows.error();
        }
        // A constructor that throws gets no destructor call, so locks taken by earlier statements
        // are released here before the lease goes.
        if (!st) {
            (void)(*lease_)->exec_text(release_);
            throw std::runtime_error(sql + ": " + st.error().message);
        }
    }
}

HeldLock::~HeldLock() {
    // A connection handed back still holding the lock would block the rest.
    (void)(*lease_)->exec_text(release_);
}

bool waits_on_table_lock(db::Database& db, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        // CONNECTION_ID() leaves out the polling query itself. A query that fails counts as no
        // match and is repeated; 500 rounds of 10 ms make up the 5 s.
        auto rows = db.query(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE '%lock%' "
            "AND INSTR(INFO, ?) > 0 AND ID <> CONNECTION_ID()",
            {text});
        if (rows && db::as_int(rows->rows.at(0).at(0)) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<db::Database> fresh_database() {
    auto db = connect_database(unique_db_name("mem"));
    if (auto st = db::AutoMigrate(*db, models::all_tables()); !st)
        throw std::runtime_error(st.error().message);
    return db;
}

std::string make_staff_token(db::Database& db, const std::string& email,
                             const std::string& password) {
    setenv("JWT_SECRET", kTestJwtSecret, 1);
    models::StaffAccount a;
    a.email = email;
    auto hash = auth::HashPassword(password);
    if (!hash) throw std::runtime_error(hash.error().message);
    a.password_hash = *hash;
    if (auto st = db::insert(db, a); !st) throw std::runtime_error(st.error().message);
    // Comes after the insert, as nothing before it sets a.id.
    auto token = auth::IssueToken(a.id, a.email);
    if (!token) throw std::runtime_error(token.error().message);
    return *token;
}

}  // namespace tavrin::test
