/*
 * Makes sure the database exists over a short-lived connection, then builds a pool bound to it and
 * proves that pool with one loan before handing it over.
 */
#include "db/connect.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "db/record.hpp"

namespace tavrin::db {

Result<std::unique_ptr<Database>> ConnectDB(const std::string& host, const std::string& port,
                                            const std::string& user, const std::string& password,
                                            const std::string& name) {
    Options opts;
    opts.host = host;
    opts.user = user;
    opts.password = password;
    opts.io_timeout = settings::db_timeout();
    opts.acquire_timeout = opts.io_timeout;
    try {
        // Text that stoul cannot read throws, as 0 or 70000 does on the next line, so one handler
        // answers both.
        unsigned long p = std::stoul(port);
        if (p == 0 || p > 65535) throw std::out_of_range("port");
        opts.port = static_cast<unsigned>(p);
    } catch (...) {
        return make_error("failed to connect to MySQL server: invalid port \"" + port + "\"");
    }

    {
        // No default database is set yet, since the server would refuse a connection naming a
        // missing one.
        auto server = Connection::open(opts);
        if (!server)
            return make_error("failed to connect to MySQL server: " + server.error().message);
        auto st =
            (*server)->exec_text("CREATE DATABASE IF NOT EXISTS " + detail::quote_ident(name) +
                                 " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;");
        if (!st) return make_error("failed to create database: " + st.error().message);
    }

    opts.database = name;
    auto db = std::make_unique<Database>(opts);
    {
        // Constructing the pool dials nothing; this first loan does, and its connection turns idle
        // when the block ends.
        auto lease = db->acquire();
        if (!lease)
            return make_error("failed to connect to database " + name + ": " +
                              lease.error().message);
    }
    log::info("Successfully connected to MySQL database: {}", name);
    return db;
}

}  // namespace tavrin::db
