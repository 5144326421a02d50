// The schema a fresh database gets, the upgrade of an older one, and the
// storage rules every insert and save follows.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/migrate.hpp"
#include "db/record.hpp"
#include "models/all_tables.hpp"
#include "models/apps.hpp"
#include "models/classes.hpp"
#include "models/exams.hpp"
#include "models/staff.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Checks the database schema and the record functions against a live database. One test migrates
// an empty database and compares information_schema with the models' table descriptions and with a
// hand-written list. Another builds an older layout, starts the server on it twice and reads what
// became of the rows. The storage tests insert and save records and read them back to see which
// defaults, timestamps and roundings were applied. The helpers turn information_schema rows into
// maps keyed by column or index name, so the tests can look up one entry at a time.
struct ColumnInfo {
    std::string type, nullable, key;
    std::optional<std::string> def;
    std::string extra;
};

// Reads the definitions from information_schema, limited to the connection's current database. The
// key member stays empty because the query does not select it. An unknown table gives an empty
// map, not an error.
std::map<std::string, ColumnInfo> columns_of(db::Database& d, const std::string& table) {
    auto r = d.query(
        "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM "
        "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        {table});
    EXPECT_TRUE(r.ok());
    std::map<std::string, ColumnInfo> out;
    for (auto& row : r->rows) {
        ColumnInfo c{db::as_string(row[1]), db::as_string(row[2]), "", std::nullopt,
                     db::as_string(row[4])};
        // A column without a default can be reported as SQL NULL or as the text NULL, so both
        // become nullopt. A string default keeps its SQL quotes, which is why the expectations
        // below say 'draft' with quotes but a bare 1.
        if (!db::is_null(row[3]) && db::as_string(row[3]) != "NULL") c.def = db::as_string(row[3]);
        out[db::as_string(row[0])] = c;
    }
    return out;
}

// index name -> (unique, columns in order)
std::map<std::string, std::pair<bool, std::vector<std::string>>> indexes_of(
    db::Database& d, const std::string& table) {
    // There is one result row per indexed column. Sorting by SEQ_IN_INDEX makes the push_back
    // below rebuild the columns in index order, which the tests compare exactly.
    auto r = d.query(
        "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS WHERE "
        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
        {table});
    EXPECT_TRUE(r.ok());
    std::map<std::string, std::pair<bool, std::vector<std::string>>> out;
    for (auto& row : r->rows) {
        auto& e = out[db::as_string(row[0])];
        // The catalogue stores the negative: NON_UNIQUE is 0 for a unique index. The value repeats
        // on the rows of a multi-column index, so assigning it again changes nothing.
        e.first = db::as_int(row[1]) == 0;
        e.second.push_back(db::as_string(row[2]));
    }
    return out;
}

// Runs a query whose first cell is a number. A failed query gives -1, which no COUNT can return,
// so the caller's comparison fails as well.
std::int64_t count(db::Database& d, const std::string& sql) {
    auto r = d.query(sql);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? db::as_int(r->rows.at(0).at(0)) : -1;
}

// Two kinds of check follow. The loop over all_tables() compares the database with the
// descriptions it was built from, and the hand-written list catches a mistake in the descriptions
// themselves, which the loop would agree with.
TEST(Schema, FreshDatabaseHasEveryTableColumnAndIndex) {
    TAVRIN_REQUIRE_DB();
    auto d = fresh_database();
    auto tables = d->query(
        "SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        "DATABASE()");
    ASSERT_TRUE(tables.ok());
    // The data model's 27, the screen-view record, and the leases and job
    // status that instances share.
    EXPECT_EQ(tables->size(), 30u);
    // The collation decides which strings compare equal, and with that what a unique text index
    // accepts, so a table created with another server default would behave differently.
    for (auto& row : tables->rows) EXPECT_EQ(db::as_string(row[1]), "utf8mb4_unicode_ci");

    for (const db::Table* t : models::all_tables()) {
        auto cols = columns_of(*d, std::string(t->name));
        EXPECT_EQ(cols.size(), t->columns.size()) << t->name;
        // The primary key shows up in the catalogue under the name PRIMARY but is not among the
        // described indexes, so it is added by hand. Comparing whole sets fails on an extra index
        // as well as on an absent one.
        std::set<std::string> want_indexes{"PRIMARY"};
        for (auto& ix : t->indexes) want_indexes.insert(std::string(ix.name));
        std::set<std::string> have;
        for (auto& [name, _] : indexes_of(*d, std::string(t->name))) have.insert(name);
        EXPECT_EQ(have, want_indexes) << t->name;
    }

    // Spot checks written out by hand, independent of the table descriptions.
    struct Expect {
        const char* table;
        const char* column;
        const char* type;
        const char* nullable;
        // Holds the default as information_schema spells it; nullopt means the column has none.
        std::optional<std::string> def;
    } expects[] = {
        {"staff_accounts", "must_change_password", "tinyint(1)", "NO", "1"},
        {"staff_accounts", "email", "varchar(255)", "NO", std::nullopt},
        {"classes", "rk_id", "bigint(20)", "NO", std::nullopt},
        {"classes", "is_studying", "tinyint(1)", "YES", "0"},
        {"classes", "student_count", "bigint(20)", "YES", "0"},
        {"class_schedules", "period", "bigint(20)", "NO", "1"},
        {"exam_rooms", "status", "varchar(16)", "NO", "'draft'"},
        {"exam_rooms", "git_branch", "varchar(64)", "YES", "'main'"},
        {"exam_rooms", "start_time", "datetime(3)", "NO", std::nullopt},
        {"staff_github_repos", "publish_mode", "varchar(16)", "NO", "'room'"},
        {"app_pool", "hit_count", "bigint(20)", "YES", "1"},
        {"password_reset_tokens", "staff_id", "bigint(20) unsigned", "NO", std::nullopt},
        {"system_settings", "setting_key", "varchar(128)", "NO", std::nullopt},
        {"screen_view_audit", "staff_email", "varchar(255)", "NO", std::nullopt},
        {"screen_view_audit", "student_rk_id", "bigint(20)", "NO", std::nullopt},
        {"screen_view_audit", "ended_at", "datetime(3)", "YES", std::nullopt},
        {"screen_view_audit", "instance_id", "varchar(64)", "NO", std::nullopt},
        {"leases", "name", "varchar(191)", "NO", std::nullopt},
        {"leases", "expires_at", "datetime(6)", "NO", std::nullopt},
        {"job_status", "status", "text", "NO", std::nullopt},
        {"job_status", "updated_at", "datetime(6)", "NO", std::nullopt},
    };
    for (auto& e : expects) {
        auto cols = columns_of(*d, e.table);
        // Must come before the lookup below: operator[] on the map would insert a blank ColumnInfo
        // for an absent column and the failures would then show empty strings instead of the real
        // cause.
        ASSERT_TRUE(cols.count(e.column)) << e.table << "." << e.column;
        auto& c = cols[e.column];
        EXPECT_EQ(c.type, e.type) << e.table << "." << e.column;
        EXPECT_EQ(c.nullable, e.nullable) << e.table << "." << e.column;
        EXPECT_EQ(c.def, e.def) << e.table << "." << e.column;
    }
    EXPECT_NE(columns_of(*d, "classes")["id"].extra.find("auto_increment"), std::string::npos);

    // Looking up an absent index yields false and an empty column list, so the uniqueness check
    // that follows also proves that the index exists.
    auto session = indexes_of(*d, "student_sessions")["idx_student_session"];
    EXPECT_TRUE(session.first);
    // The order matters as well as the set: an index serves lookups by its leading columns, here
    // the student first and then the class.
    EXPECT_EQ(session.second,
              (std::vector<std::string>{"student_rk_id", "class_rk_id", "session_date", "period"}));
    auto course = indexes_of(*d, "class_courses")["uq_class_course"];
    EXPECT_TRUE(course.first);
    EXPECT_EQ(course.second, (std::vector<std::string>{"class_rk_id", "course_rk_id"}));
    EXPECT_TRUE(indexes_of(*d, "wifi_pool")["idx_wifi_pool_bss_id_key"].first);
    EXPECT_FALSE(indexes_of(*d, "wifi_pool")["idx_wifi_pool_ss_id_key"].first);
    auto views = indexes_of(*d, "screen_view_audit");
    // The student or staff member comes first and the start time second, so one person's views can
    // be read in time order straight from the index.
    EXPECT_EQ(views["idx_screen_view_audit_student_rk_id"].second,
              (std::vector<std::string>{"student_rk_id", "started_at"}));
    EXPECT_EQ(views["idx_screen_view_audit_staff_id"].second,
              (std::vector<std::string>{"staff_id", "started_at"}));
    EXPECT_EQ(views["idx_screen_view_audit_started_at"].second,
              (std::vector<std::string>{"started_at"}));
    EXPECT_FALSE(views["idx_screen_view_audit_started_at"].first);
    EXPECT_EQ(indexes_of(*d, "class_students")["PRIMARY"].second,
              (std::vector<std::string>{"class_rk_id", "student_rk_id"}));

    // Running again changes nothing.
    ASSERT_TRUE(db::AutoMigrate(*d, models::all_tables()).ok());
    // A migration that added columns again, or under other names, would move this count away from
    // 9.
    EXPECT_EQ(columns_of(*d, "staff_accounts").size(), 9u);
}

// An older database: SSID-only Wi-Fi tables, a blocked-app table from
// before app_pool, and tables missing columns or with older definitions.
void build_legacy_schema(db::Database& d) {
    // The rows are chosen so that each one meets a different upgrade rule. In wifi_pool, Good has
    // a 12-digit key and a BSSID, Short has an 11-digit key, and NoBssid has a 12-digit key but a
    // blank BSSID. In discovered_apps, two spellings of Chrome must merge, one row has no process
    // name, and zalo.exe already exists in app_pool with a later last_seen_at.
    const char* statements[] = {
        "CREATE TABLE accepted_wifis (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, ssid "
        "varchar(255))",
        "INSERT INTO accepted_wifis (ssid) VALUES ('School')",
        "CREATE TABLE wifi_pool (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, created_at "
        "datetime(3), updated_at datetime(3), ssid varchar(255) NOT NULL, ssid_key varchar(255) "
        "NOT NULL, bssid varchar(32) NOT NULL, bssid_key varchar(32) NOT NULL, hit_count bigint "
        "DEFAULT 1, last_seen_at datetime(3), last_student_rk_id bigint)",
        "INSERT INTO wifi_pool (ssid, ssid_key, bssid, bssid_key) VALUES "
        "('Good', 'good', 'AA:BB:CC:DD:EE:FF', 'aabbccddeeff'), "
        "('Short', 'short', 'AA:BB:CC:DD:EE:F', 'aabbccddeef'), "
        "('NoBssid', 'nobssid', '', 'aabbccddee00')",
        "CREATE TABLE staff_accounts (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, email "
        "varchar(100) NOT NULL, password_hash varchar(255) NOT NULL, is_active boolean)",
        "INSERT INTO staff_accounts (email, password_hash, is_active) VALUES ('old@school.vn', "
        "'$2a$10$x', 1)",
        "CREATE TABLE app_pool (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, created_at "
        "datetime(3), updated_at datetime(3), process_name varchar(255) NOT NULL, process_key "
        "varchar(255) NOT NULL, window_title text, keyword varchar(100) NOT NULL, hit_count "
        "bigint DEFAULT 1, last_seen_at datetime(3), last_student_rk_id bigint, last_class_rk_id "
        "bigint, UNIQUE INDEX idx_app_pool_process_key (process_key))",
        "INSERT INTO app_pool (process_name, process_key, keyword, hit_count, last_seen_at, "
        "window_title) VALUES ('Zalo.exe', 'zalo.exe', 'zalo', 5, '2030-01-01 00:00:00', 'Zalo')",
        "CREATE TABLE discovered_apps (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
        "process_name varchar(255), window_title text, keyword varchar(100), hit_count bigint, "
        "last_seen_at datetime(3), student_rk_id bigint, class_rk_id bigint)",
        "INSERT INTO discovered_apps (process_name, window_title, keyword, hit_count, "
        "last_seen_at, student_rk_id, class_rk_id) VALUES "
        "(' Chrome.EXE ', 'first', '', 2, '2024-01-01 08:00:00', 11, 101), "
        "('chrome.exe', 'second', '', 3, '2024-02-01 08:00:00', 12, 102), "
        "('', 'nameless', '', 1, '2024-02-01 08:00:00', 13, 103), "
        "('zalo.exe', 'older', 'zl', 4, '2024-01-01 00:00:00', 14, 104)",
    };
    // Statements go one at a time through exec_text on a leased connection, and the order counts,
    // since each INSERT needs the table created before it.
    for (auto* sql : statements) {
        auto lease = d.acquire();
        ASSERT_TRUE(lease.ok());
        auto st = (*lease)->exec_text(sql);
        ASSERT_TRUE(st.ok()) << st.error().message << "\n" << sql;
    }
}

TEST(Schema, OlderDatabaseIsUpgradedAndKeepsItsRows) {
    TAVRIN_REQUIRE_DB();
    // The name is fixed up front because the setup connection, both server runs and the checks
    // must all reach the same database.
    std::string name = unique_db_name("legacy");
    {
        auto d = connect_database(name);
        build_legacy_schema(*d);
    }
    ServerOptions o;
    o.db_name = name;
    {
        // The scope ends this server object before the checks begin, so the second start below is
        // a separate run on the already upgraded data.
        ServerProcess first(o);
        auto log = first.stderr_text();
        EXPECT_NE(log.find("Dropping legacy accepted_wifis (SSID-only schema) — will recreate with "
                           "BSSID..."),
                  std::string::npos)
            << log;
        // wifi_pool already has BSSID columns, so the table is kept and loses just its unusable
        // rows, unlike accepted_wifis, which is dropped whole.
        EXPECT_EQ(log.find("Dropping legacy wifi_pool"), std::string::npos);
    }
    auto d = connect_database(name);
    // The old School row had no BSSID to carry over, so the recreated table starts empty.
    EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM accepted_wifis"), 0);
    EXPECT_EQ(columns_of(*d, "accepted_wifis").count("bssid_key"), 1u);
    // Only the row with a usable 12-digit key and a BSSID survives.
    auto wifi = d->query("SELECT ssid FROM wifi_pool");
    ASSERT_TRUE(wifi.ok());
    ASSERT_EQ(wifi->size(), 1u);
    EXPECT_EQ(db::as_string(wifi->rows[0][0]), "Good");

    auto staff = db::find<models::StaffAccount>(*d);
    ASSERT_TRUE(staff.ok());
    ASSERT_EQ(staff->size(), 1u);
    EXPECT_EQ((*staff)[0].email, "old@school.vn");
    auto staff_cols = columns_of(*d, "staff_accounts");
    // The old definition was varchar(100), and is_active allowed NULL. Both must be altered in
    // place, with the account row still there afterwards.
    EXPECT_EQ(staff_cols["email"].type, "varchar(255)");
    EXPECT_EQ(staff_cols["is_active"].nullable, "NO");
    EXPECT_TRUE(staff_cols.count("must_change_password"));
    // Added to an existing table, empty: older rows keep their tokens.
    EXPECT_EQ(staff_cols["password_changed_at"].nullable, "YES");

    // The old table is gone once its rows are merged, so a later start has nothing left to add a
    // second time.
    EXPECT_EQ(count(*d,
                    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                    "DATABASE() AND TABLE_NAME = 'discovered_apps'"),
              0);
    // The names ' Chrome.EXE ' and 'chrome.exe' trim and lower-case to one key. Their counts add
    // up, 2 + 3 = 5, and the title comes from the row seen last, on 2024-02-01. Both source
    // keywords were blank, yet the stored one is chrome, the key without its .exe.
    auto chrome =
        db::first<models::AppPoolEntry>(*d, "process_key = ?", {std::string("chrome.exe")});
    ASSERT_TRUE(chrome.ok());
    ASSERT_TRUE(chrome->has_value());
    EXPECT_EQ((*chrome)->keyword, "chrome");
    EXPECT_EQ((*chrome)->hit_count, 5);
    EXPECT_EQ((*chrome)->window_title, "second");
    EXPECT_EQ((*chrome)->process_name, "chrome.exe");
    // The existing row was seen later: only its count grows.
    auto zalo = db::first<models::AppPoolEntry>(*d, "process_key = ?", {std::string("zalo.exe")});
    ASSERT_TRUE(zalo.ok() && zalo->has_value());
    // The pool held 5 and the old table adds 4. The pool's last_seen_at is 2030 against 2024, so
    // its title and its keyword zalo win over older and zl.
    EXPECT_EQ((*zalo)->hit_count, 9);
    EXPECT_EQ((*zalo)->window_title, "Zalo");
    EXPECT_EQ((*zalo)->keyword, "zalo");
    // Chrome and Zalo are the two rows; the nameless entry must not create a third.
    EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM app_pool"), 2);

    // A second start finds nothing to do.
    ServerProcess second(o);
    auto log = second.stderr_text();
    // Shows that the migration did run, which gives the absence of Dropping in the next check its
    // meaning.
    EXPECT_NE(log.find("Running AutoMigrate..."), std::string::npos);
    EXPECT_EQ(log.find("Dropping"), std::string::npos) << log;
    EXPECT_EQ(second.stdout_text().find("Error"), std::string::npos) << second.stdout_text();
    EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM app_pool"), 2);
    // The sum is 5 for Chrome plus 9 for Zalo. Merging the old counts again would raise it even
    // though the number of rows stayed at 2.
    EXPECT_EQ(count(*d, "SELECT SUM(hit_count) FROM app_pool"), 14);
}

// Follows one account through insert and save, then checks defaults on other tables and the error
// a duplicate gives.
TEST(StorageRules, DefaultsApplyOnInsertOnly) {
    TAVRIN_REQUIRE_DB();
    auto d = fresh_database();
    models::StaffAccount a;
    a.email = "x@school.vn";
    a.password_hash = "h";
    ASSERT_TRUE(db::insert(*d, a).ok());
    // The insert fills in the object as well as the row: the id, both timestamps and the default
    // flags can be read from it without another query.
    EXPECT_GT(a.id, 0u);
    EXPECT_TRUE(a.must_change_password);
    EXPECT_TRUE(a.is_active);
    ASSERT_TRUE(a.created_at && a.updated_at);

    // False is also what an unset flag looks like. Save must write it as it stands, because
    // applying the insert defaults here would turn both flags back to true.
    a.must_change_password = false;
    a.is_active = false;
    ASSERT_TRUE(db::save(*d, a).ok());
    // Read from the database again, since the object in memory would show false whether or not the
    // save stored it.
    auto back = db::first<models::StaffAccount>(*d, "id = ?", {a.id});
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_FALSE((*back)->must_change_password);
    EXPECT_FALSE((*back)->is_active);

    models::ClassSchedule slot;
    slot.class_rk_id = 1;
    slot.start_time = "07:00";
    slot.end_time = "09:00";
    ASSERT_TRUE(db::insert(*d, slot).ok());
    EXPECT_EQ(slot.period, 1);
    EXPECT_TRUE(slot.is_active);

    models::ExamRoom room;
    room.name = "Final";
    room.start_time = now();
    room.end_time = now();
    ASSERT_TRUE(db::insert(*d, room).ok());
    auto stored = db::first<models::ExamRoom>(*d, "id = ?", {room.id});
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->status, "draft");
    EXPECT_EQ((*stored)->git_branch, "main");

    auto dup = models::EmailDomain{0, {}, "school.vn", true};
    ASSERT_TRUE(db::insert(*d, dup).ok());
    // A separate record with id 0 and the same domain, so the clash is on the unique domain index
    // and not on the primary key. Callers can tell which rule was broken by the index name in the
    // message.
    auto again = models::EmailDomain{0, {}, "school.vn", true};
    auto st = db::insert(*d, again);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("idx_email_domains_domain"), std::string::npos)
        << st.error().message;
}

TEST(StorageRules, TimesKeepMillisecondsInLocalTime) {
    TAVRIN_REQUIRE_DB();
    auto d = fresh_database();
    models::PasswordResetToken t;
    t.staff_id = 1;
    t.token = std::string(64, 'a');
    // Starting from a whole millisecond makes the expected result exact: 1600 microseconds round
    // to 2 ms, while cutting off the fraction would give 1 ms.
    Time base = round_ms(now());
    t.expires_at = base + std::chrono::microseconds(1600);  // rounds to +2 ms
    ASSERT_TRUE(db::insert(*d, t).ok());
    auto back = db::first<models::PasswordResetToken>(*d, "id = ?", {t.id});
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->expires_at, base + std::chrono::milliseconds(2));
    ASSERT_TRUE((*back)->created_at);
    // The insert must leave the rounded time in the object. If it kept the finer clock reading,
    // the object and its stored row would differ.
    EXPECT_EQ(*(*back)->created_at, *t.created_at);
    EXPECT_EQ(t.created_at->time_since_epoch().count() % 1000, 0);
    // Stored as the local wall-clock time of the process.
    auto text = d->query("SELECT DATE_FORMAT(expires_at, '%Y-%m-%d') FROM password_reset_tokens");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(db::as_string(text->rows[0][0]), local_date(t.expires_at));
}

}  // namespace
