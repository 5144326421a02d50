// MariaDB access through prepared statements only: request values are always
// bound as parameters, never spliced into SQL text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "db/value.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace tavrin::db {

inline constexpr std::chrono::seconds kDefaultTimeout{30};

struct Options {
    std::string host;
    unsigned port = 3306;
    std::string user;
    std::string password;
    std::string database;  // empty: no default database
    // Cap on open connections; callers beyond it wait for a free one.
    std::size_t max_open = 64;
    // At least the number of request workers, so that a steady load finds a
    // connection ready instead of dialling one per request.
    std::size_t max_idle = 32;
    // Bound on every network read and write of a connection: a statement
    // still unanswered after it fails and its connection is dropped.
    std::chrono::seconds io_timeout = kDefaultTimeout;
    // How long acquire() waits for a free connection once max_open are lent
    // out. Generous, so that bursts queue rather than fail.
    std::chrono::milliseconds acquire_timeout = kDefaultTimeout;
    // Prepared statements kept per connection; the least recently used is
    // closed first.
    std::size_t max_statements = 128;
};

struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;

    bool empty() const { return rows.empty(); }
    std::size_t size() const { return rows.size(); }
    // Index of a column by name, or -1.
    int column(std::string_view name) const;
};

// Sees one row of a result; an error ends the walk and is the walk's result.
using RowVisitor = std::function<Status(const std::vector<Value>& row)>;

struct ExecResult {
    std::uint64_t affected_rows = 0;
    std::uint64_t last_insert_id = 0;
};

// One server connection. Not thread-safe; lent out by the Database pool.
// Statements stay prepared on the connection, keyed by their SQL text, so a
// repeated statement costs one round trip (execute) rather than three.
class Connection {
  public:
    static Result<std::unique_ptr<Connection>> open(const Options& opts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<ExecResult> exec(std::string_view sql, const Params& params = {});
    Result<Rows> query(std::string_view sql, const Params& params = {});
    // The rows as they come off the wire, none kept: memory holds one row
    // however large the result. The connection is busy until the walk ends,
    // so `visit` must not use it.
    Status each_row(std::string_view sql, const Params& params, const RowVisitor& visit);
    // Plain text protocol, for statements that cannot be prepared (DDL with
    // identifiers that come from code, never from requests).
    Status exec_text(std::string_view sql);

    bool broken() const { return broken_; }
    // The last statement failed on a lost connection before it was executed.
    bool failed_unexecuted() const { return unexecuted_; }
    std::chrono::steady_clock::time_point last_used;

  private:
    struct Statement {
        std::string sql;
        st_mysql_stmt* handle;
    };
    using Statements = std::list<Statement>;

    Connection(st_mysql* h, std::size_t max_statements) : h_(h), max_statements_(max_statements) {}
    template <class F>
    auto run(std::string_view sql, const Params& params, F&& consume) -> decltype(consume(nullptr));
    Status check_alive();
    Result<Statements::iterator> statement(std::string_view sql);
    void forget(Statements::iterator it);
    void after_error(Statements::iterator it);
    void mark_broken(const Error& e);

    st_mysql* h_;
    bool broken_ = false;
    bool unexecuted_ = false;
    Error lost_;  // what broke the connection, answered to every later call
    std::size_t max_statements_;
    Statements statements_;  // most recently used first
    std::unordered_map<std::string_view, Statements::iterator> by_sql_;
};

class Database;

// What the metrics page shows of a pool.
struct PoolFigures {
    std::size_t open = 0, idle = 0, max_open = 0;
    std::uint64_t waits = 0;   // acquisitions that found every connection lent out
    double wait_seconds = 0;   // time those spent waiting
    std::uint64_t errors = 0;  // acquisitions that failed, connections found broken
};

// A connection on loan from the pool, returned when the lease ends.
class Lease {
  public:
    Lease(Database* db, std::unique_ptr<Connection> c) : db_(db), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *c_; }
    Connection* operator->() { return c_.get(); }

  private:
    Database* db_;
    std::unique_ptr<Connection> c_;
};

// The shared database handle: a thread-safe connection pool. A connection
// that the server dropped is replaced on the next use; a statement that fails
// because the connection was gone before it ran is retried once on a fresh one.
class Database {
  public:
    explicit Database(Options opts) : opts_(std::move(opts)) {}
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const Options& options() const { return opts_; }
    PoolFigures figures();

    Result<Lease> acquire();

    Result<ExecResult> exec(std::string_view sql, const Params& params = {});
    Result<Rows> query(std::string_view sql, const Params& params = {});
    Status each_row(std::string_view sql, const Params& params, const RowVisitor& visit);

    // Runs `body(conn)` inside a transaction: committed when it returns
    // success, rolled back on any error (and on exceptions).
    template <class F>
    auto transaction(F&& body) -> decltype(body(std::declval<Connection&>()));

  private:
    friend class Lease;
    void release(std::unique_ptr<Connection> c);
    template <class F>
    auto with_retry(F&& f) -> decltype(f(std::declval<Connection&>()));

    Options opts_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
    std::atomic<std::uint64_t> waits_{0}, wait_ns_{0}, errors_{0};
};

// True for driver errors meaning the connection is gone.
bool is_connection_error(unsigned code);

template <class F>
auto Database::transaction(F&& body) -> decltype(body(std::declval<Connection&>())) {
    for (int attempt = 0;; ++attempt) {
        auto lease = acquire();
        if (!lease) return lease.error();
        Connection& c = **lease;
        if (auto st = c.exec_text("START TRANSACTION"); !st) {
            // Nothing of the transaction has run yet, so a pooled connection
            // that turned out to be dead is simply replaced.
            if (c.broken() && attempt == 0) continue;
            return st.error();
        }
        struct Guard {
            Connection& c;
            bool done = false;
            ~Guard() {
                if (!done) (void)c.exec_text("ROLLBACK");
            }
        } guard{c};
        auto r = body(c);
        if (!r) return r;
        guard.done = true;
        if (auto st = c.exec_text("COMMIT"); !st) {
            (void)c.exec_text("ROLLBACK");
            return st.error();
        }
        return r;
    }
}

}  // namespace tavrin::db
