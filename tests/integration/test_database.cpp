// The database layer against a real server: the per-connection statement
// cache, column-only writes, the pool's retries and time-outs, and the
// server's behaviour while its database is stopped.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "db/update.hpp"
#include "support/http_client.hpp"
#include "support/mariadb_instance.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono;

namespace {

// A throwaway database with one table that has the usual shape: surrogate
// id, a unique natural key, plain columns, a counter and timestamps.
class DatabaseFixture : public ::testing::Test {
  protected:
    // Connects without a database because the test's own is yet to be created. Its name goes into
    // opts_ only after that, so connections and pools made from opts_ later on land in it. A fresh
    // name per test keeps the rows and connections of one test out of another.
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        const TestDb* t = test_db();
        opts_.host = t->host;
        opts_.port = static_cast<unsigned>(std::stoul(t->port));
        opts_.user = t->user;
        opts_.password = t->password;
        auto admin = db::Connection::open(opts_);  // no default database
        ASSERT_TRUE(admin.ok()) << admin.error().message;
        // This connection has no default database, so kill_connections(), which selects by
        // database name, leaves it alone and can go on using it.
        admin_ = std::move(*admin);
        name_ = unique_db_name("dbl");
        ASSERT_TRUE(admin_->exec_text("CREATE DATABASE `" + name_ + "`").ok());
        opts_.database = name_;
        // The table name is qualified because admin_ has no default database.
        ASSERT_TRUE(admin_
                        ->exec_text("CREATE TABLE `" + name_ +
                                    "`.items (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                                    "k VARCHAR(64) NOT NULL UNIQUE, "
                                    "name VARCHAR(64) NOT NULL DEFAULT '', "
                                    "note VARCHAR(64) NOT NULL DEFAULT '', "
                                    "n BIGINT NOT NULL DEFAULT 0, "
                                    "updated_at DATETIME(3) NULL) ENGINE=InnoDB")
                        .ok());
    }
    // admin_ is null when the test was skipped or the connection failed. IF EXISTS covers a set-up
    // that failed before the database was created.
    void TearDown() override {
        if (admin_) (void)admin_->exec_text("DROP DATABASE IF EXISTS `" + name_ + "`");
    }

    // Throws instead of asserting, since ASSERT cannot be used in a function that returns a value.
    // opts_ is read at the call, so a test that needs other limits sets them first.
    std::unique_ptr<db::Connection> open() {
        auto c = db::Connection::open(opts_);
        if (!c) throw std::runtime_error(c.error().message);
        return std::move(*c);
    }

    void insert(db::Connection& c, const std::string& k, const std::string& name) {
        auto r = c.exec("INSERT INTO items (k, name) VALUES (?, ?)", {k, name});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    // Kills every connection working in the test database and waits until
    // the server has let go of them, as wait_timeout or a restart would.
    void kill_connections() {
        auto ids =
            admin_->query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ?", {name_});
        ASSERT_TRUE(ids.ok()) << ids.error().message;
        // With nothing to kill, the test calling this would pass without having met a dead
        // connection.
        ASSERT_FALSE(ids->empty());
        for (auto& row : ids->rows) {
            // A connection closing by itself meanwhile is already gone.
            constexpr unsigned kUnknownThread = 1094;
            auto killed =
                admin_->exec_text("KILL CONNECTION " + std::to_string(db::as_uint(row[0])));
            if (!killed.ok()) {
                ASSERT_EQ(killed.error().code, kUnknownThread) << killed.error().message;
            }
        }
        // KILL only asks a connection to end, so this waits up to about 5 s for the process list
        // to be clear of the test database. Returning earlier would let the next statement race
        // with the kill.
        for (int i = 0; i < 100; ++i) {
            auto left = admin_->query(
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?", {name_});
            ASSERT_TRUE(left.ok());
            if (db::as_int(left->rows[0][0]) == 0) return;
            std::this_thread::sleep_for(milliseconds(50));
        }
        FAIL() << "killed connections did not go away";
    }

    db::Options opts_;
    std::unique_ptr<db::Connection> admin_;
    std::string name_;
};

// How many statements this session has prepared so far (its own reading
// included the first time).
std::int64_t prepared_so_far(db::Connection& c) {
    // Callers subtract two readings taken on the same connection. The first prepares this
    // statement and counts it, and a later one reuses it while it is cached, so the difference
    // shows only what ran in between.
    auto r = c.query(
        "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = ?",
        {std::string("COM_STMT_PREPARE")});
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? db::as_int(r->rows.at(0).at(0)) : -1;
}

using DatabaseStatements = DatabaseFixture;

// Pads to three digits so that text order matches number order: 7 becomes "k007" and sorts before
// "k010". i must lie between 0 and 999, because 3 - n.size() is unsigned and would wrap round for
// a longer number.
std::string fmt_key(int i) {
    std::string n = std::to_string(i);
    return "k" + std::string(3 - n.size(), '0') + n;
}

TEST_F(DatabaseStatements, RepeatedStatementIsPreparedOnceAndAnswersEachCallsParameters) {
    auto c = open();
    insert(*c, "a", "Alpha");
    insert(*c, "b", "Beta");
    insert(*c, "c", "Gamma");
    // Taken after the inserts, so that their statement is not counted.
    auto before = prepared_so_far(*c);

    struct Case {
        std::string key;
        std::optional<std::string> name;
    };
    // "b" comes twice and a key without a row stands between two with one, so a parameter or a row
    // left over from the previous call would show up.
    const Case cases[] = {
        {"b", "Beta"}, {"a", "Alpha"}, {"missing", std::nullopt}, {"c", "Gamma"}, {"b", "Beta"}};
    for (const auto& tc : cases) {
        auto r = c->query("SELECT name FROM items WHERE k = ?", {tc.key});
        ASSERT_TRUE(r.ok()) << r.error().message;
        if (tc.name) {
            ASSERT_EQ(r->size(), 1u) << tc.key;
            EXPECT_EQ(db::as_string(r->rows[0][0]), *tc.name);
        } else {
            EXPECT_TRUE(r->empty()) << tc.key;
        }
    }
    // Five calls, one prepare. The reading's own statement was prepared by the first reading and
    // adds nothing here.
    EXPECT_EQ(prepared_so_far(*c) - before, 1);
}

TEST_F(DatabaseStatements, CacheKeepsTheMostRecentlyUsedWithinItsBound) {
    // Must be set before open(), which takes its options from opts_.
    opts_.max_statements = 3;
    auto c = open();
    auto run = [&](const char* sql) {
        auto r = c->query(sql);
        ASSERT_TRUE(r.ok()) << r.error().message;
    };
    // The counter's own statement takes a slot too; it is "C" below.
    auto before = prepared_so_far(*c);           // [C]
    run("SELECT 1");                             // [A C]
    run("SELECT 2");                             // [B A C]
    EXPECT_EQ(prepared_so_far(*c) - before, 2);  // C hit: [C B A]
    run("SELECT 3");                             // D evicts the least recently used, A: [D C B]
    run("SELECT 2");                             // hit: [B D C]
    run("SELECT 1");                             // A again, evicting C: [A B D]
    // C again, evicting D, and counting its own prepare.
    EXPECT_EQ(prepared_so_far(*c) - before, 5);
}

TEST_F(DatabaseStatements, StatementWorksAgainAfterItsConnectionWasKilled) {
    db::Database pool(opts_);
    auto c = open();
    insert(*c, "a", "Alpha");
    insert(*c, "b", "Beta");
    const std::string select = "SELECT name FROM items WHERE k = ?";
    const std::string add = "INSERT INTO items (k, name) VALUES (?, ?)";
    // One read and one write put both statements into the pooled connection's cache, so the kill
    // leaves behind statements that belong to a dead connection.
    ASSERT_TRUE(pool.query(select, {std::string("a")}).ok());
    ASSERT_TRUE(pool.exec(add, {std::string("x"), std::string("X")}).ok());
    c.reset();

    kill_connections();
    auto r = pool.query(select, {std::string("b")});
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(db::as_string(r->rows[0][0]), "Beta");

    // The query above needed a live connection again, so there is one more to kill before the
    // write is tried.
    kill_connections();
    auto w = pool.exec(add, {std::string("y"), std::string("Y")});
    ASSERT_TRUE(w.ok()) << w.error().message;
    EXPECT_EQ(w->affected_rows, 1u);
    auto n = pool.query("SELECT COUNT(*) FROM items");
    ASSERT_TRUE(n.ok());
    // a, b, x and y. A fifth row is impossible under the unique key, and a missing one would mean
    // that a write was reported but not stored.
    EXPECT_EQ(db::as_int(n->rows[0][0]), 4);
}

TEST_F(DatabaseStatements, CachedStatementsFollowAnAlteredTable) {
    auto c = open();
    insert(*c, "a", "Alpha");
    const std::string select = "SELECT * FROM items WHERE k = ?";
    const std::string add = "INSERT INTO items (k, name) VALUES (?, ?)";
    auto r = c->query(select, {std::string("a")});
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto columns = r->columns.size();

    // A migration, from another connection as at start-up.
    auto other = open();
    ASSERT_TRUE(other
                    ->exec_text("ALTER TABLE items ADD COLUMN extra VARCHAR(16) NOT NULL "
                                "DEFAULT 'x', ADD COLUMN more BIGINT NOT NULL DEFAULT 7")
                    .ok());

    // insert() sends the same text as before the change, so this goes through the cached INSERT,
    // as the loop below goes through the cached SELECT.
    insert(*c, "b", "Beta");
    for (const char* key : {"a", "b"}) {
        r = c->query(select, {std::string(key)});
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_EQ(r->size(), 1u);
        // A result laid out from the old description of the statement would lack the two new
        // columns. Row "a" was written before the change and must show the defaults as well.
        EXPECT_EQ(r->columns.size(), columns + 2);
        // column() gives an index into the row, and a negative one must not be used to reach into
        // it.
        ASSERT_GE(r->column("extra"), 0);
        EXPECT_EQ(db::as_string(r->rows[0][r->column("extra")]), "x");
        EXPECT_EQ(db::as_int(r->rows[0][r->column("more")]), 7);
        EXPECT_EQ(db::as_string(r->rows[0][r->column("k")]), key);
    }
    EXPECT_FALSE(c->broken());
}

TEST_F(DatabaseStatements, ErrorLeavesTheStatementAndConnectionUsable) {
    auto c = open();
    const std::string add = "INSERT INTO items (k, name) VALUES (?, ?)";
    // insert() uses the same text as add, so the statement is already prepared when the count
    // starts.
    insert(*c, "dup", "first");
    auto before = prepared_so_far(*c);

    auto dup = c->exec(add, {std::string("dup"), std::string("second")});
    ASSERT_FALSE(dup.ok());
    // rfind with position 0 tests for a prefix, so whatever the server appends after the key does
    // not matter.
    EXPECT_EQ(dup.error().message.rfind("Error 1062 (23000): Duplicate entry 'dup'", 0), 0u)
        << dup.error().message;
    EXPECT_FALSE(c->broken());

    auto ok = c->exec(add, {std::string("next"), std::string("third")});
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->affected_rows, 1u);
    // Neither the failed call nor the one after it prepared anything, so the error did not cost
    // the statement its place in the cache.
    EXPECT_EQ(prepared_so_far(*c) - before, 0);

    // A wrong argument count is the caller's fault, not the statement's.
    auto wrong = c->exec(add, {std::string("only one")});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, "sql: expected 2 arguments, got 1");
    ASSERT_TRUE(c->exec(add, {std::string("last"), std::string("fourth")}).ok());

    auto names = c->query("SELECT name FROM items ORDER BY id");
    ASSERT_TRUE(names.ok());
    // The rows are "first", "third" and "fourth"; the duplicate and the call with one argument
    // left none. They are picked by position and not by id, because InnoDB can use up an id on a
    // failed insert.
    ASSERT_EQ(names->size(), 3u);
    EXPECT_EQ(db::as_string(names->rows[0][0]), "first");
    EXPECT_EQ(db::as_string(names->rows[2][0]), "fourth");
}

TEST_F(DatabaseStatements, ResultSetNobodyReadsDoesNotBlockTheNextStatement) {
    auto c = open();
    insert(*c, "a", "Alpha");
    insert(*c, "b", "Beta");
    // The second round repeats everything with statements that are already cached, so a result
    // left over from the first would get in the way there.
    for (int round = 0; round < 2; ++round) {
        auto e = c->exec("SELECT k, name FROM items");
        ASSERT_TRUE(e.ok()) << e.error().message;
        auto r = c->query("SELECT COUNT(*) FROM items");
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(db::as_int(r->rows[0][0]), 2);
        // A plain text command goes another way than a prepared statement, and it too fails while
        // an earlier result is still waiting on the connection.
        ASSERT_TRUE(c->exec_text("DO 1").ok());
    }
}

TEST_F(DatabaseStatements, EachRowWalksTheResultAsItComes) {
    auto c = open();
    for (int i = 0; i < 300; ++i) insert(*c, fmt_key(i), "Name " + std::to_string(i));
    // A computed text longer than the walk's first buffer, and a NULL.
    const std::string sql =
        "SELECT k, REPEAT(name, 40), NULLIF(id % 2, 0) FROM items WHERE k >= ? ORDER BY k";
    std::vector<std::string> keys;
    // The number of keys collected so far serves as the row's index. That holds because ORDER BY k
    // on the padded keys gives back the order of insertion.
    auto walked = c->each_row(sql, {std::string("k000")}, [&](const std::vector<db::Value>& r) {
        int i = static_cast<int>(keys.size());
        std::string name = "Name " + std::to_string(i), repeated;
        // The text grows from 240 characters for "Name 0" to 320 for "Name 299", so the length
        // changes during the walk and leftovers of a longer or shorter value would be noticed.
        for (int j = 0; j < 40; ++j) repeated += name;
        EXPECT_EQ(db::as_string(r[1]), repeated);
        // NULLIF gives NULL where id is even. Row i has id i + 1, so i = 1 is id 2 and NULL, while
        // i = 0 is id 1 and holds 1.
        EXPECT_EQ(db::is_null(r[2]), i % 2 == 1) << i;  // ids start at 1
        keys.push_back(db::as_string(r[0]));
        return Status{};
    });
    ASSERT_TRUE(walked.ok()) << walked.error().message;
    ASSERT_EQ(keys.size(), 300u);
    EXPECT_EQ(keys.front(), "k000");
    EXPECT_EQ(keys.back(), "k299");

    // A walk stopped by its visitor fails with the visitor's error; the
    // rows left unread are discarded and the connection carries on.
    int seen = 0;
    // The visitor fails on the second of 300 rows, which leaves 298 for the connection to clear
    // before its next statement.
    auto stopped = c->each_row(sql, {std::string("k000")}, [&](const std::vector<db::Value>&) {
        return ++seen == 2 ? Status(make_error("disk full")) : Status{};
    });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "disk full");
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(c->broken());
    auto count = c->query("SELECT COUNT(*) FROM items");
    ASSERT_TRUE(count.ok()) << count.error().message;
    EXPECT_EQ(db::as_int(count->rows[0][0]), 300);
    seen = 0;
    ASSERT_TRUE(c->each_row(sql, {std::string("k290")}, [&](const std::vector<db::Value>&) {
                     ++seen;
                     return Status{};
                 }).ok());
    // k290 to k299. The same statement runs again after its aborted walk, with another parameter,
    // and must start from the beginning.
    EXPECT_EQ(seen, 10);
}

using DatabaseWrites = DatabaseFixture;

TEST_F(DatabaseWrites, UpdateColumnsLeavesOtherColumnsAsAConcurrentWriterLeftThem) {
    db::Database pool(opts_);
    // Rounded to milliseconds because the column is DATETIME(3). A finer value would come back
    // changed and fail the equality check below.
    const Time old = round_ms(now() - hours(24));
    // Each round needs a key of its own, as both rows stay in the same table and k is unique.
    for (bool touch : {true, false}) {
        SCOPED_TRACE(touch ? "updated_at touched" : "updated_at kept");
        std::string key = touch ? "t" : "k";
        auto ins = pool.exec(
            "INSERT INTO items (k, name, note, n, updated_at) VALUES (?, 'old', 'mine', 5, ?)",
            {key, old});
        ASSERT_TRUE(ins.ok()) << ins.error().message;
        auto id = static_cast<std::int64_t>(ins->last_insert_id);
        // Someone else changes a column between our read and our write.
        ASSERT_TRUE(
            pool.exec("UPDATE items SET note = 'theirs', n = n + 1 WHERE id = ?", {id}).ok());

        // Only name is passed. Writing the whole row back from what was inserted would restore
        // 'mine' and 5 over the other writer's 'theirs' and 6.
        auto up = db::update_columns(pool, "items", {{"name", std::string("new")}}, "id = ?", {id},
                                     touch);
        ASSERT_TRUE(up.ok()) << up.error().message;
        EXPECT_EQ(up->affected_rows, 1u);

        auto r = pool.query("SELECT name, note, n, updated_at FROM items WHERE id = ?", {id});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(db::as_string(r->rows[0][0]), "new");
        EXPECT_EQ(db::as_string(r->rows[0][1]), "theirs");
        // The 5 inserted plus the other writer's 1.
        EXPECT_EQ(db::as_int(r->rows[0][2]), 6);
        auto at = db::as_time(r->rows[0][3]);
        ASSERT_TRUE(at);
        if (touch) {
            // The old value lies 24 hours back, so anything more than 23 hours later can only come
            // from this update, with an hour to spare for differences between clocks.
            EXPECT_GT(*at, old + hours(23));
        } else {
            EXPECT_EQ(*at, old);
        }
    }
}

TEST_F(DatabaseWrites, ConcurrentUpsertsAddEveryIncrement) {
    db::Database pool(opts_);
    constexpr int kThreads = 8, kEach = 50;
    std::atomic<int> failures{0};
    // Written under mu by whichever thread fails first, and read only after all threads have been
    // joined.
    std::string first_error;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                db::Upsert u;
                u.table = "items";
                // The values in each row below follow this order. A repeated key adds its n and
                // replaces its name, so the name of "hot" depends on which thread comes last and
                // is not checked.
                u.columns = {"k", "name", "n"};
                // Every call adds to the shared key; the second row is new
                // each time, so creation and addition mix in one statement.
                u.rows = {{std::string("hot"), std::string("t" + std::to_string(t)), 1},
                          {std::string("k" + std::to_string(t) + "_" + std::to_string(i)),
                           std::string("once"), 3}};
                u.replace = {"name"};
                u.add = {"n"};
                auto r = db::upsert(pool, u);
                if (!r) {
                    std::lock_guard lk(mu);
                    if (failures++ == 0) first_error = r.error().message;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Eight threads contend for the "hot" row, so lock conflicts are likely, and none of them may
    // reach the caller of upsert().
    EXPECT_EQ(failures.load(), 0) << first_error;

    auto hot = pool.query("SELECT n FROM items WHERE k = 'hot'");
    ASSERT_TRUE(hot.ok());
    ASSERT_EQ(hot->size(), 1u);
    // 8 threads of 50 calls, each adding 1: 400. A lost update would give less, and a statement
    // repeated after it had taken effect would give more.
    EXPECT_EQ(db::as_int(hot->rows[0][0]), kThreads * kEach);
    auto rest = pool.query("SELECT COUNT(*), SUM(n) FROM items WHERE k <> 'hot'");
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(db::as_int(rest->rows[0][0]), kThreads * kEach);
    // 400 rows of 3 each make 1200, so every row that was new was also written exactly once.
    EXPECT_EQ(db::as_int(rest->rows[0][1]), 3 * kThreads * kEach);
}

using DatabasePool = DatabaseFixture;

TEST_F(DatabasePool, TransactionStartsAfreshWhenItsPooledConnectionDied) {
    db::Database pool(opts_);
    {
        // Leave a few idle connections behind.
        std::vector<db::Lease> held;
        // The leases are held together so that each acquire() has to open another connection. They
        // go back to the pool at the end of the block, and the kill then leaves three dead ones in
        // it.
        for (int i = 0; i < 3; ++i) {
            auto l = pool.acquire();
            ASSERT_TRUE(l.ok()) << l.error().message;
            held.push_back(std::move(*l));
        }
    }
    kill_connections();

    // A transaction that meets a dead connection has to begin again on another, since whatever it
    // had started is lost with the connection. There may be more than one dead connection to get
    // past.
    auto r = pool.transaction([](db::Connection& c) {
        return c.exec("INSERT INTO items (k, name) VALUES (?, ?)",
                      {std::string("tx"), std::string("in a transaction")});
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto n = pool.query("SELECT COUNT(*) FROM items WHERE k = 'tx'");
    ASSERT_TRUE(n.ok());
    // Exactly one row: the transaction was committed, and starting afresh did not leave a second
    // insert.
    EXPECT_EQ(db::as_int(n->rows[0][0]), 1);
}

TEST_F(DatabasePool, AcquireWaitsBoundedlyForAFreeConnection) {
    opts_.max_open = 1;
    opts_.acquire_timeout = milliseconds(300);
    db::Database pool(opts_);
    // Declared after the pool, so the lease is given back before the pool is destroyed.
    std::optional<db::Lease> held;
    {
        auto l = pool.acquire();
        ASSERT_TRUE(l.ok()) << l.error().message;
        held.emplace(std::move(*l));
    }

    auto started = steady_clock::now();
    // Runs on another thread so that an acquire() that does not return cannot hang the test
    // itself.
    auto waiter = std::async(std::launch::async, [&] { return pool.acquire(); });
    if (waiter.wait_for(seconds(10)) != std::future_status::ready) {
        // The future made by std::async waits for its thread when it is destroyed, so leaving the
        // test without freeing the connection would hang here.
        held.reset();  // let the stuck waiter go before failing
        FAIL() << "acquire() still waiting after 10 s";
    }
    auto waited = steady_clock::now() - started;
    auto r = waiter.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("no free database connection"), std::string::npos)
        << r.error().message;
    // The lower bound shows that acquire() really waited for its 300 ms and did not give up at
    // once.
    EXPECT_GE(waited, milliseconds(300));

    // A connection returned within the wait goes to the waiter.
    opts_.acquire_timeout = seconds(10);
    // A new pool, built after the time-out was changed. Its 10 s are far longer than the 100 ms
    // for which the connection is held below.
    db::Database patient(opts_);
    std::optional<db::Lease> first;
    {
        auto l = patient.acquire();
        ASSERT_TRUE(l.ok());
        first.emplace(std::move(*l));
    }
    auto second = std::async(std::launch::async, [&] { return patient.acquire(); });
    // Gives the other thread time to be waiting already when the connection comes back.
    std::this_thread::sleep_for(milliseconds(100));
    first.reset();
    ASSERT_EQ(second.wait_for(seconds(10)), std::future_status::ready);
    auto got = second.get();
    EXPECT_TRUE(got.ok()) << got.error().message;
}

TEST_F(DatabasePool, StatementOutlastingTheTimeoutFailsAndItsConnectionIsDropped) {
    // One second against a statement of six, so the time-out must strike long before an answer
    // could arrive.
    opts_.io_timeout = seconds(1);
    db::Database pool(opts_);
    auto started = steady_clock::now();
    auto r = pool.query("SELECT SLEEP(6)");
    auto took = steady_clock::now() - started;
    ASSERT_FALSE(r.ok()) << "the statement outlived its time-out";
    EXPECT_TRUE(db::is_connection_error(r.error().code)) << r.error().message;
    EXPECT_NE(r.error().message.find("Lost connection"), std::string::npos) << r.error().message;
    // Not retried: the statement did reach the server.
    EXPECT_LT(took, milliseconds(2500));

    // The connection that timed out may still have the old statement's answer on its way, so the
    // pool has to serve this from another one.
    auto after = pool.query("SELECT 1");
    EXPECT_TRUE(after.ok()) << after.error().message;
}

// While MariaDB is stopped (not gone: its sockets stay open and silent),
// requests that need it fail within a few time-outs instead of hanging, the
// rest keep answering, and the server recovers by itself once it resumes.
TEST(DatabaseOutage, StoppedDatabaseFailsRequestsInBoundedTimeAndRecovers) {
    TAVRIN_REQUIRE_DB();
    constexpr seconds kTimeout{3};
    // A database server of its own, because pausing the one the other tests use would stall them
    // too.
    MariaDbInstance mdb;
    ServerOptions o;
    o.env = {{"DB_PORT", std::to_string(mdb.port())},
             {"DB_USER", mdb.user()},
             {"DB_PASSWORD", mdb.password()},
             {"DB_TIMEOUT", std::to_string(kTimeout.count())}};
    ServerProcess server(o);
    Client c(server.base_url());
    // Shows that the page works before the outage, and makes the server use its database once
    // while that still answers.
    ASSERT_EQ(c.get("/api/public/guide-links").status, 200);

    mdb.pause();
    // Four time-outs of 3 s, 12 s in all, which leaves room for more than one attempt but not for
    // an endless wait.
    const auto bound = 4 * kTimeout;
    auto timed_get = [&](const std::string& path) {
        HttpRequest req;
        req.url = server.base_url() + path;
        // The client waits much longer than the bound, so a slow server shows up as a measured
        // time and not as the client's own time-out.
        req.timeout_ms = 60000;
        auto started = steady_clock::now();
        auto r = send(req);
        return std::pair{r, steady_clock::now() - started};
    };
    // The second round starts after the first has failed, so the server must keep to its bound
    // again when its earlier connections have already been given up.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::future<std::pair<HttpResponse, steady_clock::duration>>> pending;
        for (int i = 0; i < 4; ++i)
            pending.push_back(std::async(std::launch::async,
                                         [&] { return timed_get("/api/public/guide-links"); }));
        // Lets the four requests get as far as waiting for the database, so that the health check
        // is answered while they are stuck.
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(c.get("/api/health").status, 200);
        for (auto& f : pending) {
            auto [r, took] = f.get();
            EXPECT_EQ(r.status, 500) << r.error;
            EXPECT_EQ(r.json(),
                      boost::json::parse(R"({"error":"Không thể tải danh sách tài liệu"})"));
            EXPECT_LT(took, bound) << duration_cast<milliseconds>(took).count() << " ms";
        }
    }

    mdb.resume();
    long status = 0;
    // Up to 100 tries with 200 ms between them, about 20 s, without restarting the server, as it
    // has to find its way back alone.
    for (int i = 0; i < 100 && status != 200; ++i) {
        status = c.get("/api/public/guide-links").status;
        if (status != 200) std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(server.running());
}

}  // namespace
