#include "db/database.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <poll.h>

#include <fmt/format.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "core/log.hpp"

namespace tavrin::db {

using namespace std::chrono;

namespace {

constexpr auto kSlowStatement = milliseconds(200);
constexpr auto kPingAfterIdle = seconds(30);

Error driver_error(unsigned code, const char* state, const char* msg) {
    // The conventional MySQL client form, e.g.
    // "Error 1062 (23000): Duplicate entry 'a' for key 'idx_x'".
    if (state && *state && std::strcmp(state, "00000") != 0 && std::strcmp(state, "HY000") != 0) {
        return Error{fmt::format("Error {} ({}): {}", code, state, msg), code};
    }
    return Error{fmt::format("Error {}: {}", code, msg), code};
}

Error conn_error(MYSQL* h) {
    return driver_error(mysql_errno(h), mysql_sqlstate(h), mysql_error(h));
}

Error stmt_error(MYSQL_STMT* s) {
    return driver_error(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

void to_mysql_time(Time t, MYSQL_TIME& mt) {
    auto lt = to_local(round_ms(t));
    std::memset(&mt, 0, sizeof mt);
    mt.year = static_cast<unsigned>(lt.year);
    mt.month = static_cast<unsigned>(lt.month);
    mt.day = static_cast<unsigned>(lt.day);
    mt.hour = static_cast<unsigned>(lt.hour);
    mt.minute = static_cast<unsigned>(lt.minute);
    mt.second = static_cast<unsigned>(lt.second);
    mt.second_part = static_cast<unsigned long>(lt.microsecond);
    mt.time_type = MYSQL_TIMESTAMP_DATETIME;
}

Value from_mysql_time(const MYSQL_TIME& mt) {
    if (mt.year == 0 && mt.month == 0 && mt.day == 0) return Null{};
    LocalTime lt{static_cast<int>(mt.year),       static_cast<int>(mt.month),
                 static_cast<int>(mt.day),        static_cast<int>(mt.hour),
                 static_cast<int>(mt.minute),     static_cast<int>(mt.second),
                 static_cast<int>(mt.second_part)};
    return from_local(lt);
}

// Parameter storage that must outlive mysql_stmt_execute.
struct ParamBinds {
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> ints;
    std::vector<double> doubles;
    std::vector<char> bools;
    std::vector<MYSQL_TIME> times;
    std::vector<unsigned long> lengths;

    explicit ParamBinds(const Params& params) {
        auto n = params.size();
        binds.resize(n);
        ints.resize(n);
        doubles.resize(n);
        bools.resize(n);
        times.resize(n);
        lengths.resize(n);
        if (n) std::memset(binds.data(), 0, n * sizeof(MYSQL_BIND));
        for (size_t i = 0; i < n; ++i) {
            MYSQL_BIND& b = binds[i];
            const Value& v = params[i];
            if (std::holds_alternative<Null>(v)) {
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if (auto* x = std::get_if<std::int64_t>(&v)) {
                ints[i] = *x;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
            } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
                std::memcpy(&ints[i], u, sizeof *u);
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
                b.is_unsigned = 1;
            } else if (auto* d = std::get_if<double>(&v)) {
                doubles[i] = *d;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &doubles[i];
            } else if (auto* bo = std::get_if<bool>(&v)) {
                bools[i] = *bo ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_TINY;
                b.buffer = &bools[i];
            } else if (auto* s = std::get_if<std::string>(&v)) {
                lengths[i] = s->size();
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = const_cast<char*>(s->data());
                b.buffer_length = s->size();
                b.length = &lengths[i];
            } else if (auto* t = std::get_if<Time>(&v)) {
                to_mysql_time(*t, times[i]);
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &times[i];
            }
        }
    }
};

// Text columns of a result read row by row start with this buffer; a longer
// value is fetched again at its length.
constexpr unsigned long kUnbufferedText = 256;

// Hands every row of the statement's result to `visit`. Buffered, the whole
// result is first stored by the driver, which also tells each text column's
// longest value; unbuffered, rows come off the wire one at a time and the
// connection carries nothing else until the last is read.
Status visit_rows(MYSQL_STMT* st, bool buffered, std::vector<std::string>* columns,
                  const std::function<Status(std::vector<Value>&&)>& visit) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) return {};  // statement without a result set
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta_guard(meta, mysql_free_result);
    if (buffered) {
        bool update_max = true;
        mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
        if (mysql_stmt_store_result(st) != 0) return stmt_error(st);
    }

    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    enum class Kind { integer, real, time, text };
    std::vector<Kind> kinds(n);
    std::vector<MYSQL_BIND> binds(n);
    if (n) std::memset(binds.data(), 0, n * sizeof(MYSQL_BIND));
    std::vector<long long> ints(n);
    std::vector<double> doubles(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<std::vector<char>> texts(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
        if (columns) columns->emplace_back(fields[i].name);
        MYSQL_BIND& b = binds[i];
        b.is_null = &nulls[i];
        b.length = &lengths[i];
        switch (fields[i].type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONGLONG:
            case MYSQL_TYPE_YEAR:
                kinds[i] = Kind::integer;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
                b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
                break;
            case MYSQL_TYPE_FLOAT:
            case MYSQL_TYPE_DOUBLE:
                kinds[i] = Kind::real;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &doubles[i];
                break;
            case MYSQL_TYPE_DATETIME:
            case MYSQL_TYPE_TIMESTAMP:
            case MYSQL_TYPE_DATE:
                kinds[i] = Kind::time;
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &times[i];
                break;
            default:
                kinds[i] = Kind::text;
                texts[i].resize(buffered ? fields[i].max_length + 1 : kUnbufferedText);
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = texts[i].data();
                b.buffer_length = texts[i].size();
                break;
        }
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) return stmt_error(st);
    for (;;) {
        int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return stmt_error(st);
        std::vector<Value> row;
        row.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            if (nulls[i]) {
                row.emplace_back(Null{});
                continue;
            }
            switch (kinds[i]) {
                case Kind::integer:
                    if (binds[i].is_unsigned) {
                        std::uint64_t u;
                        std::memcpy(&u, &ints[i], sizeof u);
                        row.emplace_back(u);
                    } else {
                        row.emplace_back(static_cast<std::int64_t>(ints[i]));
                    }
                    break;
                case Kind::real:
                    row.emplace_back(doubles[i]);
                    break;
                case Kind::time:
                    row.emplace_back(from_mysql_time(times[i]));
                    break;
                case Kind::text: {
                    if (lengths[i] > texts[i].size()) {
                        // max_length can be stale for computed columns: refetch.
                        texts[i].resize(lengths[i]);
                        MYSQL_BIND rb{};
                        rb.buffer_type = MYSQL_TYPE_STRING;
                        rb.buffer = texts[i].data();
                        rb.buffer_length = texts[i].size();
                        unsigned long len = 0;
                        rb.length = &len;
                        mysql_stmt_fetch_column(st, &rb, i, 0);
                        row.emplace_back(std::string(texts[i].data(), lengths[i]));
                        texts[i].resize(lengths[i] + 1);
                        binds[i].buffer = texts[i].data();
                        binds[i].buffer_length = texts[i].size();
                        mysql_stmt_bind_result(st, binds.data());
                    } else {
                        row.emplace_back(std::string(texts[i].data(), lengths[i]));
                    }
                    break;
                }
            }
        }
        if (auto st = visit(std::move(row)); !st) return st;
    }
    return {};
}

Result<Rows> fetch_rows(MYSQL_STMT* st) {
    Rows out;
    auto read = visit_rows(st, true, &out.columns, [&](std::vector<Value>&& row) -> Status {
        if (out.rows.empty()) out.rows.reserve(mysql_stmt_num_rows(st));
        out.rows.push_back(std::move(row));
        return {};
    });
    if (!read) return read.error();
    return out;
}

void log_statement(std::string_view sql, steady_clock::duration took, const Error* err,
                   std::uint64_t rows) {
    auto ms = duration_cast<microseconds>(took).count() / 1000.0;
    if (err) {
        log::db().error("{} [{:.3f}ms] [rows:{}] {}", err->message, ms, rows, sql);
    } else if (took >= kSlowStatement) {
        log::db().warn("SLOW SQL >= 200ms [{:.3f}ms] [rows:{}] {}", ms, rows, sql);
    }
}

}  // namespace

bool is_connection_error(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
           code == CR_CONN_HOST_ERROR || code == 1927 /* ER_CONNECTION_KILLED */ ||
           code == ER_SERVER_SHUTDOWN;
}

int Rows::column(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return static_cast<int>(i);
    return -1;
}

Result<std::unique_ptr<Connection>> Connection::open(const Options& opts) {
    MYSQL* h = mysql_init(nullptr);
    if (!h) return make_error("mysql_init failed: out of memory");
    mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Connector/C applies each time-out once per wait (measured: a 2 s read
    // time-out fails a stalled read after 2.0 s), so the setting is the bound.
    unsigned io = static_cast<unsigned>(
        std::clamp<std::chrono::seconds::rep>(opts.io_timeout.count(), 1, INT_MAX));
    mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &io);
    mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &io);
    // The connect time-out also covers reading the server's greeting, which is
    // where a stopped server holds a new connection (the kernel still accepts).
    unsigned connect = std::min(10u, io);
    mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    // "localhost" means TCP here too, as with every other host name.
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(h, MYSQL_OPT_PROTOCOL, &proto);
    const char* db = opts.database.empty() ? nullptr : opts.database.c_str();
    if (!mysql_real_connect(h, opts.host.c_str(), opts.user.c_str(), opts.password.c_str(), db,
                            opts.port, nullptr, 0)) {
        Error e = conn_error(h);
        mysql_close(h);
        return e;
    }
    auto c = std::unique_ptr<Connection>(
        new Connection(h, std::max<std::size_t>(1, opts.max_statements)));
    c->last_used = steady_clock::now();
    return c;
}

Connection::~Connection() {
    for (auto& s : statements_) mysql_stmt_close(s.handle);
    mysql_close(h_);
}

void Connection::mark_broken(const Error& e) {
    broken_ = true;
    lost_ = e;
    // The server-side statements died with the connection.
    by_sql_.clear();
    for (auto& s : statements_) mysql_stmt_close(s.handle);
    statements_.clear();
}

Status Connection::check_alive() {
    if (broken_) return lost_;
    // An idle connection has nothing to read. EOF or an error packet waiting
    // means the server closed it (KILL, wait_timeout, restart): finding that
    // out here, without sending anything, lets the caller safely run the
    // statement again elsewhere. It costs a poll(), not a round trip.
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(h_));
    p.events = POLLIN | POLLRDHUP;
    if (p.fd < 0 || poll(&p, 1, 0) <= 0) return {};
    // Let the driver read what is there, for its own error text.
    if (mysql_ping(h_) == 0) return {};
    Error e = conn_error(h_);
    mark_broken(e);
    return e;
}

Result<Connection::Statements::iterator> Connection::statement(std::string_view sql) {
    if (auto found = by_sql_.find(sql); found != by_sql_.end()) {
        statements_.splice(statements_.begin(), statements_, found->second);
        return found->second;
    }
    MYSQL_STMT* st = mysql_stmt_init(h_);
    if (!st) return conn_error(h_);
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        Error e = stmt_error(st);
        mysql_stmt_close(st);
        return e;
    }
    while (statements_.size() >= max_statements_) forget(std::prev(statements_.end()));
    statements_.push_front(Statement{std::string(sql), st});
    by_sql_.emplace(statements_.front().sql, statements_.begin());
    return statements_.begin();
}

void Connection::forget(Statements::iterator it) {
    by_sql_.erase(it->sql);
    mysql_stmt_close(it->handle);
    statements_.erase(it);
}

void Connection::after_error(Statements::iterator it) {
    // Clear what the failed execution left (error state, a partly read
    // result) so the statement can run again; failing that, prepare afresh
    // next time.
    if (mysql_stmt_reset(it->handle) == 0) return;
    Error e = stmt_error(it->handle);
    if (is_connection_error(e.code)) {
        mark_broken(e);
    } else {
        forget(it);
    }
}

template <class F>
auto Connection::run(std::string_view sql, const Params& params, F&& consume)
    -> decltype(consume(nullptr)) {
    auto started = steady_clock::now();
    last_used = started;
    unexecuted_ = false;
    auto fail = [&](Error e, const Statements::iterator* used) -> decltype(consume(nullptr)) {
        if (is_connection_error(e.code)) {
            if (!broken_) mark_broken(e);
        } else if (used) {
            after_error(*used);
        }
        log_statement(sql, steady_clock::now() - started, &e, 0);
        return e;
    };
    if (auto alive = check_alive(); !alive) {
        unexecuted_ = true;
        return fail(alive.error(), nullptr);
    }
    for (bool reprepared = false;;) {
        auto found = statement(sql);
        if (!found) {
            unexecuted_ = is_connection_error(found.error().code);
            return fail(found.error(), nullptr);
        }
        const Statements::iterator used = *found;
        MYSQL_STMT* st = used->handle;
        if (mysql_stmt_param_count(st) != params.size()) {
            return fail(make_error(fmt::format("sql: expected {} arguments, got {}",
                                               mysql_stmt_param_count(st), params.size())),
                        nullptr);
        }
        ParamBinds pb(params);
        if (!params.empty() && mysql_stmt_bind_param(st, pb.binds.data()) != 0)
            return fail(stmt_error(st), &used);
        // After a schema change (a migration's ALTER TABLE) the server
        // re-prepares by itself, but a result whose columns changed no longer
        // fits what the driver learnt at prepare time; and the server may
        // give up re-preparing. Either way nothing was changed (only queries
        // have columns), so prepare the statement anew and run it once more.
        auto stale = [&](const Error& e) {
            return !reprepared && (e.code == ER_NEED_REPREPARE || e.code == CR_NEW_STMT_METADATA);
        };
        if (mysql_stmt_execute(st) != 0) {
            Error e = stmt_error(st);
            if (stale(e)) {
                forget(used);
                reprepared = true;
                continue;
            }
            return fail(std::move(e), &used);
        }
        auto r = consume(st);
        if (!r && stale(r.error())) {
            forget(used);
            reprepared = true;
            continue;
        }
        if (!r) return fail(r.error(), &used);
        std::uint64_t rows = mysql_stmt_affected_rows(st);
        mysql_stmt_free_result(st);
        log_statement(sql, steady_clock::now() - started, nullptr,
                      rows == static_cast<std::uint64_t>(-1) ? 0 : rows);
        return r;
    }
}

Result<ExecResult> Connection::exec(std::string_view sql, const Params& params) {
    return run(sql, params, [](MYSQL_STMT* st) -> Result<ExecResult> {
        ExecResult r;
        r.affected_rows = mysql_stmt_affected_rows(st);
        r.last_insert_id = mysql_stmt_insert_id(st);
        // A result set nobody asked for must still be read off the wire
        // before the connection can carry the next command.
        if (mysql_stmt_field_count(st) > 0 && mysql_stmt_store_result(st) != 0)
            return stmt_error(st);
        return r;
    });
}

Result<Rows> Connection::query(std::string_view sql, const Params& params) {
    return run(sql, params, [](MYSQL_STMT* st) -> Result<Rows> { return fetch_rows(st); });
}

Status Connection::each_row(std::string_view sql, const Params& params, const RowVisitor& visit) {
    bool handed_out = false;
    return run(sql, params, [&](MYSQL_STMT* st) -> Status {
        auto walked = visit_rows(st, false, nullptr, [&](std::vector<Value>&& row) -> Status {
            handed_out = true;
            return visit(row);
        });
        // run() prepares afresh and runs again on a stale statement; once
        // rows were handed out that would hand them out twice.
        if (!walked && handed_out &&
            (walked.error().code == ER_NEED_REPREPARE ||
             walked.error().code == CR_NEW_STMT_METADATA))
            return make_error(walked.error().message);
        return walked;
    });
}

Status Connection::exec_text(std::string_view sql) {
    auto started = steady_clock::now();
    last_used = started;
    unexecuted_ = false;
    auto fail = [&](Error e) -> Status {
        if (is_connection_error(e.code) && !broken_) mark_broken(e);
        log_statement(sql, steady_clock::now() - started, &e, 0);
        return e;
    };
    if (auto alive = check_alive(); !alive) {
        unexecuted_ = true;
        return fail(alive.error());
    }
    if (mysql_real_query(h_, sql.data(), sql.size()) != 0) return fail(conn_error(h_));
    // Drain any result sets so the connection stays usable.
    do {
        if (MYSQL_RES* res = mysql_store_result(h_)) mysql_free_result(res);
    } while (mysql_next_result(h_) == 0);
    log_statement(sql, steady_clock::now() - started, nullptr, mysql_affected_rows(h_));
    return {};
}

Lease::~Lease() {
    if (db_ && c_) db_->release(std::move(c_));
}

Database::~Database() = default;

Result<Lease> Database::acquire() {
    std::unique_ptr<Connection> c;
    {
        std::unique_lock lk(mu_);
        auto available = [&] { return !idle_.empty() || open_ < opts_.max_open; };
        bool waited = !available();
        auto wait_began = waited ? steady_clock::now() : steady_clock::time_point{};
        bool got = waited ? cv_.wait_for(lk, opts_.acquire_timeout, available) : true;
        if (waited) {
            waits_.fetch_add(1, std::memory_order_relaxed);
            wait_ns_.fetch_add(
                static_cast<std::uint64_t>(
                    duration_cast<nanoseconds>(steady_clock::now() - wait_began).count()),
                std::memory_order_relaxed);
        }
        if (!got) {
            errors_.fetch_add(1, std::memory_order_relaxed);
            Error e = make_error(
                fmt::format("no free database connection after {:.1f}s ({} in use)",
                            duration<double>(opts_.acquire_timeout).count(), opts_.max_open));
            log::db().error("{}", e.message);
            return e;
        }
        if (!idle_.empty()) {
            c = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++open_;
        }
    }
    if (c && steady_clock::now() - c->last_used > kPingAfterIdle) {
        // The server may have closed a connection that sat idle; check it
        // cheaply before lending it out.
        // A dropped connection keeps its slot in open_ for the replacement.
        if (!c->exec_text("DO 1")) c.reset();
    }
    if (!c) {
        auto opened = Connection::open(opts_);
        if (!opened) {
            errors_.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard lk(mu_);
            --open_;
            cv_.notify_one();
            return opened.error();
        }
        c = std::move(*opened);
    }
    return Lease(this, std::move(c));
}

PoolFigures Database::figures() {
    PoolFigures f;
    {
        std::lock_guard lk(mu_);
        f.open = open_;
        f.idle = idle_.size();
    }
    f.max_open = opts_.max_open;
    f.waits = waits_.load(std::memory_order_relaxed);
    f.wait_seconds = static_cast<double>(wait_ns_.load(std::memory_order_relaxed)) / 1e9;
    f.errors = errors_.load(std::memory_order_relaxed);
    return f;
}

void Database::release(std::unique_ptr<Connection> c) {
    std::lock_guard lk(mu_);
    if (c->broken()) {
        errors_.fetch_add(1, std::memory_order_relaxed);
        // The server went away or restarted: the idle connections are most
        // likely dead too, so start afresh rather than fail on each in turn.
        open_ -= 1 + idle_.size();
        idle_.clear();
        c.reset();
        cv_.notify_all();
        return;
    }
    if (idle_.size() >= opts_.max_idle) {
        --open_;
        c.reset();
    } else {
        idle_.push_back(std::move(c));
    }
    cv_.notify_one();
}

template <class F>
auto Database::with_retry(F&& f) -> decltype(f(std::declval<Connection&>())) {
    for (int attempt = 0;; ++attempt) {
        auto lease = acquire();
        if (!lease) return lease.error();
        auto r = f(**lease);
        // A statement that never reached the server is safe to run again on a
        // fresh connection.
        if (!r && (*lease)->failed_unexecuted() && attempt == 0) continue;
        return r;
    }
}

Result<ExecResult> Database::exec(std::string_view sql, const Params& params) {
    return with_retry([&](Connection& c) { return c.exec(sql, params); });
}

Result<Rows> Database::query(std::string_view sql, const Params& params) {
    return with_retry([&](Connection& c) { return c.query(sql, params); });
}

Status Database::each_row(std::string_view sql, const Params& params, const RowVisitor& visit) {
    return with_retry([&](Connection& c) { return c.each_row(sql, params, visit); });
}

}  // namespace tavrin::db
