/*
 * Compares the declared tables with what information_schema reports and issues the DDL that closes
 * the gap. AutoMigrate first drops Wi-Fi tables of the old shape, so that the table pass can
 * create them afresh. It then creates or alters each declared table, and only after that purges
 * Wi-Fi rows and folds discovered_apps into app_pool, because both steps rely on the current
 * columns. Types and defaults from the two sides go through the same normalizers before they are
 * compared. DDL takes effect statement by statement, so after a failure the next run continues
 * from the schema it finds.
 */
#include "db/migrate.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/record.hpp"

namespace tavrin::db {

using detail::quote_ident;

namespace {

// Only the exact spelling datetime(3) loses its precision on a server without fractional seconds;
// other types pass through as declared.
std::string declared_type(const Column& c, bool fractional) {
    std::string t(c.type);
    if (!fractional && t == "datetime(3)") t = "datetime";
    return t;
}

// information_schema spells types its own way: bigint(20), tinyint(1).
std::string normalize_type(std::string t) {
    t = to_lower_ascii(t);
    if (t == "boolean" || t == "bool") return "tinyint(1)";
    auto p = t.find("bigint(");
    // Only the width is cut and the rest is kept: bigint(20) unsigned becomes bigint unsigned. A
    // type such as int(11) keeps its width, so a declaration has to spell it the way the server
    // does.
    if (p == 0) {
        auto close = t.find(')');
        t = "bigint" + t.substr(close + 1);
    }
    return t;
}

// Brings a declared SQL literal and the server's report to one form: true becomes 1, and 'abc'
// becomes abc. Servers differ in whether COLUMN_DEFAULT keeps the quotes of a string, so both
// forms have to compare equal.
std::string normalize_default(std::string_view literal) {
    std::string d(literal);
    if (d == "true") return "1";
    if (d == "false") return "0";
    if (d.size() >= 2 && d.front() == '\'' && d.back() == '\'') return d.substr(1, d.size() - 2);
    return d;
}

// A column as the server reports it, with type and default already normalized. An absent
// default_value stands for no default as well as for a default of NULL.
struct ExistingColumn {
    std::string type;
    bool nullable = true;
    std::optional<std::string> default_value;
    bool auto_increment = false;
};

Result<bool> table_exists(Database& db, std::string_view table) {
    auto r = db.query(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'",
        {std::string(table)});
    if (!r) return r.error();
    // COUNT(*) yields one row even when nothing matches, so a missing table reads as 0. A view of
    // the same name is not counted.
    return as_int(r->rows.at(0).at(0)) > 0;
}

// The map is keyed by lower-cased column name, so lookups must use lower case too: migrate_table
// folds the declared name, and the legacy steps pass lower-case literals.
Result<std::map<std::string, ExistingColumn>> existing_columns(Database& db,
                                                               std::string_view table) {
    auto r = db.query(
        "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM "
        "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        {std::string(table)});
    if (!r) return r.error();
    std::map<std::string, ExistingColumn> out;
    for (auto& row : r->rows) {
        ExistingColumn c;
        c.type = normalize_type(as_string(row[1]));
        c.nullable = as_string(row[2]) == "YES";
        if (!is_null(row[3])) {
            auto d = as_string(row[3]);
            // MariaDB can report a nullable column without a default as the text NULL. Kept as a
            // value, it would differ from a declaration with no default, and the column would be
            // altered at every start.
            if (d != "NULL") c.default_value = normalize_default(d);
        }
        c.auto_increment =
            to_lower_ascii(as_string(row[4])).find("auto_increment") != std::string::npos;
        out[to_lower_ascii(as_string(row[0]))] = std::move(c);
    }
    return out;
}

Result<std::set<std::string>> existing_indexes(Database& db, std::string_view table) {
    // STATISTICS holds a row for each column of an index, hence the DISTINCT.
    auto r = db.query(
        "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
        "DATABASE() AND TABLE_NAME = ?",
        {std::string(table)});
    if (!r) return r.error();
    std::set<std::string> out;
    for (auto& row : r->rows) out.insert(to_lower_ascii(as_string(row[0])));
    return out;
}

bool column_matches(const Column& want, const ExistingColumn& have, bool fractional) {
    if (normalize_type(declared_type(want, fractional)) != have.type) return false;
    // The two flags are opposites, so equal values mean that nullability differs.
    if (want.not_null == have.nullable) return false;
    std::optional<std::string> want_default;
    // An empty declaration means no default, whereas a declared '' is two characters long and
    // normalizes to a present, empty string. The optional keeps these two cases apart.
    if (!want.default_value.empty()) want_default = normalize_default(want.default_value);
    if (want_default != have.default_value) return false;
    if (want.auto_increment != have.auto_increment) return false;
    return true;
}

// Leaves out the leading ADD or comma, so the same text fits both ALTER TABLE and CREATE TABLE.
std::string index_definition(const Index& ix) {
    std::string cols;
    for (auto c : ix.columns) {
        if (!cols.empty()) cols += ",";
        cols += quote_ident(c);
    }
    return std::string(ix.unique ? "UNIQUE INDEX " : "INDEX ") + quote_ident(ix.name) + " (" +
           cols + ")";
}

Result<bool> supports_fractional_seconds(Database& db) {
    auto r = db.query("SELECT VERSION()");
    if (!r) return r.error();
    auto v = as_string(r->rows.at(0).at(0));
    // MariaDB is accepted by name before the number test, because its version string may begin
    // with a compatibility prefix such as 5.5.5, which would fail that test.
    if (v.find("MariaDB") != std::string::npos) return true;
    // The zeros remain when the text does not parse, and the server then counts as lacking
    // support. For example, 5.5 gives false and 5.7 gives true.
    int major = 0, minor = 0;
    std::sscanf(v.c_str(), "%d.%d", &major, &minor);
    return major > 5 || (major == 5 && minor >= 6);
}

Status migrate_table(Database& db, const Table& t, bool fractional) {
    auto exists = table_exists(db, t.name);
    if (!exists) return exists.error();
    auto lease = db.acquire();
    if (!lease) return lease.error();
    Connection& c = **lease;
    // The CREATE statement already carries the columns, primary key and indexes, so a new table
    // needs none of the steps below.
    if (!*exists) return c.exec_text(create_table_sql(t, fractional));

    auto cols = existing_columns(db, t.name);
    if (!cols) return cols.error();
    std::string previous;
    for (const auto& want : t.columns) {
        auto it = cols->find(to_lower_ascii(want.name));
        std::string def = column_definition(want, fractional);
        if (it == cols->end()) {
            std::string sql = "ALTER TABLE " + quote_ident(t.name) + " ADD " + def;
            // The preceding declared column is present by now, either found or just added, so
            // AFTER can name it. Declared a, b, c with b missing gives AFTER a.
            sql += previous.empty() ? " FIRST" : " AFTER " + quote_ident(previous);
            if (auto st = c.exec_text(sql); !st) return st;
        } else if (!column_matches(want, it->second, fractional)) {
            // MODIFY COLUMN replaces the whole definition, so the full text is sent even if only
            // the default differs.
            if (auto st =
                    c.exec_text("ALTER TABLE " + quote_ident(t.name) + " MODIFY COLUMN " + def);
                !st)
                return st;
        }
        previous = want.name;
    }
    // Indexes come after the column loop because a new index may cover a column that was only just
    // added.
    auto indexes = existing_indexes(db, t.name);
    if (!indexes) return indexes.error();
    for (const auto& ix : t.indexes) {
        // An index is matched by name alone. Changing its columns or uniqueness under the same
        // name has no effect on an existing table; it takes a new name.
        if (indexes->count(to_lower_ascii(ix.name))) continue;
        std::string sql = "ALTER TABLE " + quote_ident(t.name) + " ADD " + index_definition(ix);
        if (auto st = c.exec_text(sql); !st) return st;
    }
    return {};
}

// DDL cannot be prepared; its identifiers come from code, never from requests.
Status exec_ddl(Database& db, const std::string& sql) {
    auto lease = db.acquire();
    if (!lease) return lease.error();
    return (*lease)->exec_text(sql);
}

// Drops `table` when it exists but lacks any of the `required` columns.
Status drop_legacy_table(Database& db, std::string_view table,
                         std::initializer_list<std::string_view> required,
                         std::string_view log_line) {
    auto exists = table_exists(db, table);
    if (!exists) return exists.error();
    if (!*exists) return {};
    auto cols = existing_columns(db, table);
    if (!cols) return cols.error();
    // One missing column is enough to drop the table with its rows. A table that has them all is
    // left alone, so repeated runs do nothing here.
    bool complete = std::all_of(required.begin(), required.end(), [&](std::string_view c) {
        return cols->count(std::string(c)) > 0;
    });
    if (complete) return {};
    log::info("{}", log_line);
    return exec_ddl(db, "DROP TABLE " + quote_ident(table));
}

// Networks were once keyed by SSID alone; those tables cannot be carried
// over and are recreated empty.
Status migrateLegacyWifiTables(Database& db) {
    if (auto st = drop_legacy_table(
            db, "accepted_wifis", {"id", "bssid_key"},
            "Dropping legacy accepted_wifis (SSID-only schema) — will recreate with BSSID...");
        !st)
        return st;
    return drop_legacy_table(
        db, "wifi_pool", {"bssid_key"},
        "Dropping legacy wifi_pool (SSID-only schema) — will recreate with BSSID...");
}

// Failures are ignored: a row left behind has no usable BSSID key, so no
// report ever matches it, and the purge runs again at every start.
void purgeLegacyWifiWithoutBSSID(Database& db) {
    constexpr const char* kWhere = " WHERE bssid = '' OR bssid_key = '' OR LENGTH(bssid_key) <> 12";
    (void)db.exec(std::string("DELETE FROM `accepted_wifis`") + kWhere);
    (void)db.exec(std::string("DELETE FROM `wifi_pool`") + kWhere);
}

// Folds the old per-report blocked-app table into app_pool, one row per
// process key.
Status migrateLegacyDiscoveredApps(Database& db) {
    auto exists = table_exists(db, "discovered_apps");
    if (!exists) return exists.error();
    if (!*exists) return {};
    auto cols = existing_columns(db, "discovered_apps");
    // Failing to read the old table, here or in the query below, does not stop start-up: the table
    // stays in place for the next run.
    if (!cols) return {};
    const char* wanted[] = {"process_name", "window_title",  "keyword",    "hit_count",
                            "last_seen_at", "student_rk_id", "class_rk_id"};
    std::string select;
    for (auto w : wanted) {
        if (!select.empty()) select += ", ";
        // A column the old table lacks is selected as NULL, so positions 0 to 6 of each row keep
        // their meaning.
        select += cols->count(w) ? quote_ident(w) : std::string("NULL");
    }
    auto rows = db.query("SELECT " + select + " FROM `discovered_apps`");
    if (!rows) return {};

    // All rows fold in one transaction, and the table is dropped only after
    // it commits: a failed write keeps the table (and the counts already in
    // app_pool) as they were, for the next start-up.
    auto folded = db.transaction([&](Connection& c) -> Status {
        for (auto& row : rows->rows) {
            std::string process_name = as_string(row[0]);
            std::string window_title = as_string(row[1]);
            std::string keyword = as_string(row[2]);
            std::int64_t hits = as_int(row[3]);
            std::optional<Time> seen = as_time(row[4]);
            std::int64_t student = as_int(row[5]);
            std::int64_t klass = as_int(row[6]);

            // Trimming and lower-casing make " Game.EXE" and "game.exe" share one pool row. Rows
            // with a blank name are skipped and go when the table is dropped.
            std::string key = to_lower_ascii(trim_ascii_space(process_name));
            if (key.empty()) continue;
            if (keyword.empty()) {
                keyword = key;
                // A row without a keyword gets its key less the extension: game.exe gives game.
                if (keyword.size() > 3 && keyword.ends_with(".exe"))
                    keyword.resize(keyword.size() - 4);
            }
            // Reading through c shows the rows this transaction has already written. Two old rows
            // of one key with 3 and 4 hits thus become an insert of 3 and an update to 7.
            auto found = c.query(
                "SELECT id, hit_count, last_seen_at FROM `app_pool` WHERE process_key = ? "
                "ORDER BY id LIMIT 1",
                {key});
            if (!found) return found.error();
            Time stamp = round_ms(now());
            if (found->rows.empty()) {
                // A row with zero hits counts as one when it opens a pool entry, but adds nothing
                // when it joins an existing one.
                if (auto st = c.exec(
                        "INSERT INTO `app_pool` (created_at, updated_at, process_name, "
                        "process_key, window_title, keyword, hit_count, last_seen_at, "
                        "last_student_rk_id, last_class_rk_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "?)",
                        {stamp, stamp, process_name, key, window_title, keyword,
                         hits == 0 ? std::int64_t{1} : hits, to_value(seen), student, klass});
                    !st)
                    return st.error();
                continue;
            }
            auto& existing = found->rows.front();
            std::uint64_t id = as_uint(existing[0]);
            std::int64_t total = as_int(existing[1]) + hits;
            std::optional<Time> existing_seen = as_time(existing[2]);
            // The later sighting decides title, process name, student and class, while the hits
            // are added either way. A row without a time never wins, an equal time keeps what is
            // stored, and a stored entry without a time yields to any dated row.
            bool later = seen && (!existing_seen || *seen > *existing_seen);
            if (later) {
                if (auto st = c.exec(
                        "UPDATE `app_pool` SET hit_count = ?, last_seen_at = ?, window_title = ?, "
                        "process_name = ?, last_student_rk_id = ?, last_class_rk_id = ?, "
                        "updated_at = ? WHERE id = ?",
                        {total, *seen, window_title, process_name, student, klass, stamp, id});
                    !st)
                    return st.error();
            } else {
                if (auto st =
                        c.exec("UPDATE `app_pool` SET hit_count = ?, updated_at = ? WHERE id = ?",
                               {total, stamp, id});
                    !st)
                    return st.error();
            }
        }
        return {};
    });
    if (!folded) return folded.error();
    // DROP TABLE commits implicitly in MariaDB, so it has to stay outside the transaction above.
    return exec_ddl(db, "DROP TABLE `discovered_apps`");
}

}  // namespace

// The default is pasted in as SQL, so a string default must bring its own quotes. CREATE, ADD and
// MODIFY share this text, which keeps new and altered columns alike.
std::string column_definition(const Column& c, bool fractional) {
    std::string def = quote_ident(c.name) + " " + declared_type(c, fractional);
    if (c.not_null) def += " NOT NULL";
    if (c.auto_increment) def += " AUTO_INCREMENT";
    if (!c.default_value.empty()) def += " DEFAULT " + std::string(c.default_value);
    return def;
}

std::string create_table_sql(const Table& t, bool fractional) {
    std::string sql = "CREATE TABLE " + quote_ident(t.name) + " (";
    bool first = true;
    for (auto& c : t.columns) {
        if (!first) sql += ", ";
        sql += column_definition(c, fractional);
        first = false;
    }
    // The primary key and each index bring their own leading comma, which relies on the table
    // declaring at least one column.
    if (!t.primary_key.empty()) {
        sql += ", PRIMARY KEY (";
        for (size_t i = 0; i < t.primary_key.size(); ++i) {
            if (i) sql += ",";
            sql += quote_ident(t.primary_key[i]);
        }
        sql += ")";
    }
    for (auto& ix : t.indexes) sql += ", " + index_definition(ix);
    sql += ")";
    return sql;
}

Status AutoMigrate(Database& db, const std::vector<const Table*>& tables) {
    log::info("Running AutoMigrate...");
    if (auto st = migrateLegacyWifiTables(db); !st) return st;
    // Asked once and passed to every table, so that the comparison and the DDL agree on the type
    // of a datetime column.
    auto fractional = supports_fractional_seconds(db);
    if (!fractional) return fractional.error();
    for (const Table* t : tables) {
        if (auto st = migrate_table(db, *t, *fractional); !st) return st;
    }
    purgeLegacyWifiWithoutBSSID(db);
    return migrateLegacyDiscoveredApps(db);
}

}  // namespace tavrin::db
