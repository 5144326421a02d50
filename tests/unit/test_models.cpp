// Table descriptions and record types: the generic insert/find/save code
// trusts them blindly, and migration turns them into DDL, so a slip here
// (a column out of order, a wrong default, a misspelt index) silently
// corrupts rows or leaves a database with duplicate indexes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "models/all_tables.hpp"
#include "models/apps.hpp"
#include "models/attendance.hpp"
#include "models/chat.hpp"
#include "models/classes.hpp"
#include "models/content.hpp"
#include "models/coordination.hpp"
#include "models/exams.hpp"
#include "models/github.hpp"
#include "models/screen_views.hpp"
#include "models/staff.hpp"
#include "models/system_settings.hpp"
#include "models/wifi.hpp"

namespace tavrin::models {
namespace {

// In the order of all_tables().
using AllRecords =
    std::tuple<Class, Student, ClassStudent, ClassSchedule, ClassCourse, ClassAllowedApp,
               AppPoolEntry, AppTemplate, WifiPoolEntry, AcceptedWifi, StudentSession,
               AttendanceResult, StaffAccount, EmailDomain, PasswordResetToken, ChatMessage,
               ExamRoom, ExamPaper, ExamPaperResource, ExamRoomStudent, ExamSubmission,
               StaffGitHubAuth, StaffGitHubRepo, SystemSetting, GuideLink, AppDownload, AppGuide,
               ScreenViewAudit, Lease, JobStatus>;

// Calls a templated callable once per record type, in AllRecords order. The null pointer serves
// only to deduce the type list and is never dereferenced. The type argument is given explicitly
// because the callable has no parameter to deduce it from. A fatal assertion inside the callable
// leaves that one call, so the remaining records are still checked.
template <class F>
void for_each_record(F&& f) {
    [&]<class... R>(std::tuple<R...>*) {
        (f.template operator()<R>(), ...);
    }(static_cast<AllRecords*>(nullptr));
}

// "table.column" for every column of every table that satisfies `pred`.
template <class Pred>
std::set<std::string> columns_where(Pred pred) {
    // The set sorts the names, so tests that compare against it do not depend on table or column
    // order.
    std::set<std::string> out;
    for (const db::Table* t : all_tables())
        for (const auto& c : t->columns)
            if (pred(c)) out.insert(std::string(t->name) + "." + std::string(c.name));
    return out;
}

// Boost.JSON objects iterate in insertion order as long as nothing is erased, so the list shows
// the order in which the keys were written.
std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}

// Splits a field type into its value type and whether it is optional. This primary template covers
// plain fields; the specialisation below strips std::optional, so std::optional<Time> gives Time
// and true.
template <class T>
struct field_traits {
    using value = T;
    static constexpr bool optional = false;
};
template <class T>
struct field_traits<std::optional<T>> {
    using value = T;
    static constexpr bool optional = true;
};

// The C++ type that a column's declared MySQL type maps to.
template <class Field>
bool field_fits(const db::Column& c) {
    using V = typename field_traits<Field>::value;
    constexpr bool optional = field_traits<Field>::optional;
    // An optional field could hold an empty value that a NOT NULL column cannot store. The reverse
    // is allowed here: a nullable column may map to a plain field, except for the time types
    // below.
    if (c.not_null && optional) return false;
    std::string_view type = c.type;
    // The types must be identical, not merely convertible, so a signed field on an unsigned column
    // fails.
    if (type == "bigint unsigned") return std::is_same_v<V, std::uint64_t>;
    if (type == "bigint") return std::is_same_v<V, std::int64_t>;
    if (type == "boolean") return std::is_same_v<V, bool>;
    if (type == "text" || type.starts_with("varchar(")) return std::is_same_v<V, std::string>;
    // A nullable time is a real NULL: the zero Time would read as 1970.
    if (type == "datetime(3)" || type == "datetime(6)")
        return std::is_same_v<V, Time> && optional == !c.not_null;
    // A column type that is not listed above fails the check, so a new type has to be added here
    // before a table can use it.
    return false;
}

// The microsecond part gives the instant a fraction of a second, so the time tests also exercise
// fractional seconds. It is rounded to milliseconds, the precision of a datetime(3) column.
const Time kInstant =
    round_ms(Time{std::chrono::seconds{1'700'000'000}} + std::chrono::microseconds{123'456});

// Every field set to a non-zero value.
template <class T>
void fill(T& v) {
    if constexpr (field_traits<T>::optional) {
        // The inner value is filled first and then assigned, so the optional ends up both present
        // and non-zero. A merely present optional would hold zero or an empty string.
        typename T::value_type inner{};
        fill(inner);
        v = inner;
    } else if constexpr (std::is_same_v<T, std::string>) {
        v = "x";
    } else if constexpr (std::is_same_v<T, Time>) {
        v = kInstant;
    } else if constexpr (std::is_same_v<T, bool>) {
        v = true;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        v = -7;  // portal identifiers are signed
    } else {
        v = 7;
    }
}

template <class R>
R filled() {
    R r;
    // fields() hands out references, so writing through the temporary tuple changes r itself.
    // Members that are not part of fields() keep their initial values.
    std::apply([](auto&... f) { (fill(f), ...); }, r.fields());
    return r;
}

// Lists the JSON keys expected for a record of this table, in column order. Pass true for a record
// with everything set and false for a default one. Nullable columns in the ordinary mode are
// listed both times, because they appear as null instead of vanishing.
std::vector<std::string> json_names(const db::Table& t, bool with_omit_empty) {
    std::vector<std::string> out;
    for (const auto& c : t.columns) {
        if (c.json_mode == db::JsonMode::hidden) continue;
        if (c.json_mode == db::JsonMode::omit_empty && !with_omit_empty) continue;
        out.emplace_back(c.json);
    }
    return out;
}

// Turns a column name into its JSON name by dropping underscores and raising the letter that
// follows: last_student_rk_id becomes lastStudentRkId. The arithmetic holds only for ASCII
// lower-case letters, so a column name with a digit right after an underscore would come out
// garbled.
std::string lower_camel(std::string_view snake) {
    std::string out;
    bool upper = false;
    for (char ch : snake) {
        if (ch == '_') {
            upper = true;
        } else {
            out += upper ? static_cast<char>(ch - 'a' + 'A') : ch;
            upper = false;
        }
    }
    return out;
}

TEST(ModelSchema, TablesComeInMigrationOrderAndMatchTheirRecords) {
    const std::string expected =
        "classes students class_students class_schedules class_courses class_allowed_apps "
        "app_pool app_templates wifi_pool accepted_wifis student_sessions attendance_results "
        "staff_accounts email_domains password_reset_tokens chat_messages exam_rooms exam_papers "
        "exam_paper_resources exam_room_students exam_submissions staff_github_auth "
        "staff_github_repos system_settings guide_links app_downloads app_guides "
        "screen_view_audit leases job_status";
    std::string names;
    for (const db::Table* t : all_tables())
        names += (names.empty() ? "" : " ") + std::string(t->name);
    EXPECT_EQ(names, expected);

    // Walks AllRecords and all_tables() side by side.
    std::size_t i = 0;
    for_each_record([&]<class R>() {
        // Guards the index below. On failure the increment is skipped too, so the later records
        // fail here as well instead of reading past the end.
        ASSERT_LT(i, all_tables().size());
        // Addresses are compared, not contents: table() must return the very object that
        // all_tables() lists, so a copy with equal columns would fail.
        EXPECT_EQ(all_tables()[i], &R::table()) << "position " << i;
        ++i;
    });
}

TEST(ModelSchema, ColumnsInDeclaredOrder) {
    // Rows are read and written by position, so the order is part of the format.
    const std::map<std::string_view, std::string> expected{
        {"classes",
         "id created_at updated_at rk_id name class_code type student_count specialize_rk_id "
         "specialize_name system_rk_id system_code system_name is_studying"},
        {"students",
         "id created_at updated_at rk_id student_code full_name phone email date_of_birth gender "
         "status location system_id system_name avatar"},
        {"class_students", "class_rk_id student_rk_id"},
        {"class_schedules",
         "id class_rk_id day_of_week period start_time end_time course_id course_name is_active"},
        {"class_courses", "id created_at updated_at class_rk_id course_rk_id name course_code"},
        {"class_allowed_apps", "class_rk_id keywords"},
        {"app_pool",
         "id created_at updated_at process_name process_key window_title keyword hit_count "
         "last_seen_at last_student_rk_id last_class_rk_id"},
        {"app_templates", "id created_at updated_at name description keywords"},
        {"wifi_pool",
         "id created_at updated_at ssid ssid_key bssid bssid_key hit_count last_seen_at "
         "last_student_rk_id"},
        {"accepted_wifis", "id ssid ssid_key bssid bssid_key created_at"},
        {"student_sessions",
         "id created_at updated_at student_rk_id class_rk_id session_date period online_seconds "
         "offline_seconds wifi_ssids last_active_at"},
        {"attendance_results",
         "id created_at updated_at class_rk_id session_date period student_rk_id status "
         "status_label online_minutes status_edited_by_teacher pushed_to_qldt_at"},
        {"staff_accounts",
         "id created_at updated_at email password_hash full_name must_change_password is_active "
         "password_changed_at"},
        {"email_domains", "id created_at domain is_active"},
        {"password_reset_tokens", "id created_at staff_id token expires_at used_at"},
        {"chat_messages", "id created_at staff_id student_rk_id sender_role body read_at"},
        {"exam_rooms",
         "id created_at updated_at name start_time end_time allowed_apps quiz_url git_repo_url "
         "git_branch git_publish_url status"},
        {"exam_papers", "id exam_room_id title pdf_path sort_order"},
        {"exam_paper_resources", "id exam_paper_id file_path file_name"},
        {"exam_room_students",
         "id exam_room_id student_rk_id assigned_paper_id paper_sent_at paper_scheduled_at"},
        {"exam_submissions",
         "id created_at exam_room_id student_rk_id file_path file_name git_repo_url "
         "git_publish_url"},
        {"staff_github_auth",
         "staff_id github_login access_token_enc scope connected_at updated_at"},
        {"staff_github_repos",
         "id staff_id owner_login repo_name repo_html_url exam_room_id submission_id "
         "student_label publish_mode created_at updated_at"},
        {"system_settings", "setting_key setting_value updated_at"},
        {"guide_links", "id created_at updated_at title url"},
        {"app_downloads", "id created_at updated_at name description download_url platform"},
        {"app_guides", "id created_at updated_at title url"},
        {"screen_view_audit",
         "id staff_id staff_email student_rk_id client_address started_at ended_at end_reason "
         "instance_id"},
        {"leases", "name holder expires_at"},
        {"job_status", "name status updated_at"},
    };
    // Equal sizes catch an entry left behind for a table that no longer exists, which the loop
    // over all_tables() would not notice.
    ASSERT_EQ(expected.size(), all_tables().size());
    for (const db::Table* t : all_tables()) {
        std::string names;
        for (const auto& c : t->columns) names += (names.empty() ? "" : " ") + std::string(c.name);
        auto it = expected.find(t->name);
        // Must stop the test here, since the next line dereferences the iterator.
        ASSERT_NE(it, expected.end()) << t->name;
        EXPECT_EQ(names, it->second) << t->name;
    }
}

TEST(ModelSchema, FieldsMatchColumnsInNumberAndType) {
    for_each_record([]<class R>() {
        const db::Table& t = R::table();
        R r;
        auto fields = r.fields();
        // Has to come before the loop, which uses the field index to pick the column. With more
        // fields than columns, columns[i] would run past the end.
        ASSERT_EQ(std::tuple_size_v<decltype(fields)>, t.columns.size()) << t.name;
        // Field i is held against column i, so swapping two neighbours of different types fails
        // here. Swapping two of the same type does not show up in this test, because types are all
        // it compares.
        db::detail::for_each_field(r, [&](std::size_t i, auto& field) {
            using F = std::decay_t<decltype(field)>;
            EXPECT_TRUE(field_fits<F>(t.columns[i]))
                << t.name << "." << t.columns[i].name << " (" << t.columns[i].type << ")";
        });
    });
}

TEST(ModelSchema, KeysAndGeneratedColumns) {
    // The primary key is a vector because the order of columns in a composite key matters. The
    // generated columns are a set because only membership counts.
    struct Keyed {
        std::vector<std::string_view> primary_key;
        std::set<std::string_view> auto_increment;
    };
    // Every table not listed is keyed by a generated `id`.
    const std::map<std::string_view, Keyed> exceptions{
        {"class_students", {{"class_rk_id", "student_rk_id"}, {}}},
        {"class_allowed_apps", {{"class_rk_id"}, {"class_rk_id"}}},
        {"staff_github_auth", {{"staff_id"}, {"staff_id"}}},
        {"system_settings", {{"setting_key"}, {}}},
        {"leases", {{"name"}, {}}},
        {"job_status", {{"name"}, {}}},
    };
    for (const db::Table* t : all_tables()) {
        auto it = exceptions.find(t->name);
        // The listed tables fall into two groups. class_allowed_apps and staff_github_auth have a
        // generated key under another name than id; the rest have no generated column at all, so
        // their callers supply the key.
        Keyed want = it != exceptions.end() ? it->second : Keyed{{"id"}, {"id"}};
        EXPECT_EQ(t->primary_key, want.primary_key) << t->name;
        std::set<std::string_view> generated;
        for (const auto& c : t->columns)
            if (c.auto_increment) generated.insert(c.name);
        EXPECT_EQ(generated, want.auto_increment) << t->name;
        for (auto pk : t->primary_key) {
            const db::Column* c = t->find(pk);
            // find() gives a null pointer for an unknown column, so this must be fatal before the
            // pointer is used below.
            ASSERT_NE(c, nullptr) << t->name << "." << pk;
            EXPECT_TRUE(c->not_null) << t->name << "." << pk;
        }
    }
}

TEST(ModelSchema, IndexNamesFollowTheNamingRule) {
    // Names exempt from the derived form. They are collected as they turn up and compared at the
    // end, so an exemption whose index has gone does not linger unnoticed.
    const std::set<std::string_view> composite{"idx_student_session", "idx_att_lookup",
                                               "idx_chat_thread", "idx_exam_room_student",
                                               "uq_class_course"};
    // The Wi-Fi key columns split differently in index names.
    auto field_name = [](std::string_view column) -> std::string {
        // For example, the index on bssid_key in wifi_pool is named idx_wifi_pool_bss_id_key.
        if (column == "ssid_key") return "ss_id_key";
        if (column == "bssid_key") return "bss_id_key";
        return std::string(column);
    };
    std::set<std::string_view> composite_seen;
    for (const db::Table* t : all_tables()) {
        for (const auto& idx : t->indexes) {
            // MySQL limits index names to 64 characters.
            EXPECT_LE(idx.name.size(), 64u) << idx.name;
            for (auto col : idx.columns)
                EXPECT_NE(t->find(col), nullptr) << idx.name << ": " << col;
            // A composite index without a name of its own is named after
            // its leading column.
            if (composite.contains(idx.name)) {
                composite_seen.insert(idx.name);
            } else {
                // Table and leading column make up the name: rk_id in classes gives
                // idx_classes_rk_id. The index must have at least one column for columns[0] to
                // exist.
                EXPECT_EQ(idx.name,
                          "idx_" + std::string(t->name) + "_" + field_name(idx.columns[0]));
            }
        }
    }
    EXPECT_EQ(composite_seen, composite);
}

TEST(ModelSchema, ExactlyTheRaceSettlingIndexesAreUnique) {
    // With a unique index the database itself rejects the second of two concurrent inserts with
    // the same key, which a lookup before the insert cannot guarantee. The full set is compared,
    // so an index that loses the flag fails just like one that gains it.
    const std::set<std::string_view> expected{"idx_classes_rk_id",
                                              "idx_students_rk_id",
                                              "uq_class_course",
                                              "idx_app_pool_process_key",
                                              "idx_wifi_pool_bss_id_key",
                                              "idx_accepted_wifis_bss_id_key",
                                              "idx_student_session",
                                              "idx_att_lookup",
                                              "idx_staff_accounts_email",
                                              "idx_email_domains_domain",
                                              "idx_password_reset_tokens_token",
                                              "idx_exam_room_student"};
    std::set<std::string_view> unique;
    for (const db::Table* t : all_tables())
        for (const auto& idx : t->indexes)
            if (idx.unique) unique.insert(idx.name);
    EXPECT_EQ(unique, expected);
}

TEST(ModelSchema, JsonNamesAndModes) {
    // Hidden columns are checked as well, although their names never reach the output.
    for (const db::Table* t : all_tables())
        for (const auto& c : t->columns)
            EXPECT_EQ(c.json, lower_camel(c.name)) << t->name << "." << c.name;

    // Hidden columns stay out of the JSON even when they hold a value. Besides password and token
    // data, the list covers the key columns of the app and Wi-Fi tables.
    EXPECT_EQ(columns_where([](auto& c) { return c.json_mode == db::JsonMode::hidden; }),
              (std::set<std::string>{
                  "staff_accounts.password_hash", "staff_accounts.password_changed_at",
                  "password_reset_tokens.token", "app_pool.process_key", "wifi_pool.ssid_key",
                  "wifi_pool.bssid_key", "accepted_wifis.ssid_key", "accepted_wifis.bssid_key",
                  "staff_github_auth.access_token_enc"}));

    // These keys disappear when the value is empty, whereas other nullable columns stay and show
    // null. Moving a column between the two modes therefore changes the shape of the JSON that
    // clients receive.
    EXPECT_EQ(
        columns_where([](auto& c) { return c.json_mode == db::JsonMode::omit_empty; }),
        (std::set<std::string>{
            "app_pool.last_student_rk_id", "app_pool.last_class_rk_id",
            "wifi_pool.last_student_rk_id", "attendance_results.pushed_to_qldt_at",
            "password_reset_tokens.used_at", "chat_messages.read_at", "exam_rooms.git_publish_url",
            "exam_room_students.assigned_paper_id", "exam_room_students.paper_sent_at",
            "exam_room_students.paper_scheduled_at", "exam_submissions.git_repo_url",
            "exam_submissions.git_publish_url", "staff_github_repos.exam_room_id",
            "staff_github_repos.submission_id", "staff_github_repos.student_label"}));
}

TEST(ModelSchema, DeclaredDefaultsApplyToTheirFields) {
    const std::map<std::string, std::string_view> expected{
        {"classes.student_count", "0"},
        {"classes.is_studying", "false"},
        {"class_schedules.period", "1"},
        {"class_schedules.is_active", "true"},
        {"app_pool.hit_count", "1"},
        {"wifi_pool.hit_count", "1"},
        {"student_sessions.period", "0"},
        {"student_sessions.online_seconds", "0"},
        {"student_sessions.offline_seconds", "0"},
        {"attendance_results.status", "0"},
        {"attendance_results.online_minutes", "0"},
        {"attendance_results.status_edited_by_teacher", "false"},
        {"staff_accounts.must_change_password", "true"},
        {"staff_accounts.is_active", "true"},
        {"email_domains.is_active", "true"},
        {"exam_rooms.git_branch", "'main'"},
        {"exam_rooms.status", "'draft'"},
        {"exam_papers.sort_order", "0"},
        {"staff_github_repos.publish_mode", "'room'"},
    };
    // Gathers the defaults that the tables really declare, for comparison in both directions: a
    // default that was added, dropped or changed makes the maps differ.
    std::map<std::string, std::string_view> declared;
    for_each_record([&]<class R>() {
        const db::Table& t = R::table();
        R r;
        db::detail::for_each_field(r, [&](std::size_t i, auto& field) {
            const db::Column& c = t.columns[i];
            // Leaves the lambda for this field and goes on to the next one; an empty string means
            // that no default is declared.
            if (c.default_value.empty()) return;
            declared[std::string(t.name) + "." + std::string(c.name)] = c.default_value;
            // A literal that does not suit the field would throw or store junk.
            std::decay_t<decltype(field)> value{};
            // The value starts out zero, so a literal that was silently ignored would still be
            // zero afterwards and show up in the check below.
            ASSERT_NO_THROW(db::detail::apply_default(c.default_value, value)) << c.name;
            // Only these two literals may leave the field at zero. A default of 1, true or 'main'
            // must give a non-zero value.
            bool zero_literal = c.default_value == "0" || c.default_value == "false";
            EXPECT_EQ(db::detail::is_zero(value), zero_literal) << t.name << "." << c.name;
        });
    });
    EXPECT_EQ(declared, expected);
}

TEST(ModelJson, KeysFollowColumnOrderWithoutHiddenOnes) {
    for_each_record([]<class R>() {
        const db::Table& t = R::table();
        // The filled record must show all keys except the hidden ones. The default record on the
        // next line must also lack the omit_empty keys, while its ordinary nullable columns stay.
        // The call is qualified, so StaffGitHubRepo takes the generic path here as well.
        EXPECT_EQ(keys_of(db::to_json(filled<R>())), json_names(t, true)) << t.name;
        EXPECT_EQ(keys_of(db::to_json(R{})), json_names(t, false)) << t.name;
    });
}

TEST(ModelJson, NullWhenAbsentColumnsAreNull) {
    auto student = boost::json::value(db::to_json(Student{})).as_object();
    // Ordinary nullable columns: the key must exist, since at() throws for a missing one, and its
    // value must be null.
    for (auto key : {"phone", "dateOfBirth", "gender", "status", "location", "systemId",
                     "systemName", "avatar"})
        EXPECT_TRUE(student.at(key).is_null()) << key;
    // Columns that always receive a value never show as null.
    for (auto key : {"studentCode", "fullName", "email"})
        EXPECT_TRUE(student.at(key).is_string()) << key;

    Class c;
    // Null follows from absence, not from the value: an optional that holds 0 is written as 0,
    // while the untouched system_rk_id becomes null. The plain fields student_count and
    // is_studying show 0 and false.
    c.specialize_rk_id = 0;  // present, though zero
    auto o = db::to_json(c);
    EXPECT_EQ(o.at("specializeRkId"), 0);
    EXPECT_TRUE(o.at("systemRkId").is_null());
    EXPECT_EQ(o.at("studentCount"), 0);
    EXPECT_EQ(o.at("isStudying"), false);
}

TEST(ModelJson, ChatMessageReadAtOnlyOnceRead) {
    ChatMessage m;
    m.body = "xin chào";
    // An unread message has no readAt key at all, not one with a null value, so clients have to
    // test for the key.
    EXPECT_FALSE(db::to_json(m).contains("readAt"));
    m.read_at = kInstant;
    EXPECT_EQ(db::to_json(m).at("readAt"), boost::json::value(format_rfc3339(kInstant)));
}

TEST(ModelJson, TimesAreRfc3339) {
    // Allows up to six fractional digits and either Z or a numeric offset, so the test is not tied
    // to one time zone.
    const std::regex rfc3339(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?(Z|[+-]\d{2}:\d{2}))");
    ExamRoom room;
    room.created_at = kInstant;
    room.start_time = kInstant + std::chrono::minutes{30};
    room.end_time = kInstant + std::chrono::hours{2};
    auto o = db::to_json(room);
    const std::pair<const char*, Time> cases[] = {
        {"createdAt", *room.created_at},
        {"startTime", room.start_time},
        {"endTime", room.end_time},
    };
    for (const auto& [key, want] : cases) {
        ASSERT_TRUE(o.at(key).is_string()) << key;
        std::string text(o.at(key).as_string());
        EXPECT_TRUE(std::regex_match(text, rfc3339)) << key << ": " << text;
        // The pattern alone would accept a wrong hour. Parsing the text back must give the
        // original instant, fraction included.
        EXPECT_EQ(parse_rfc3339(text), want) << key << ": " << text;
    }
    // Never set, so it shows as null and not as a zero time.
    EXPECT_TRUE(o.at("updatedAt").is_null());
}

TEST(ModelJson, StaffGitHubRepoNamesItsRoomAfterTheRoomId) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> room;
        std::string room_name;
        std::optional<std::uint64_t> submission;
        std::vector<std::string> keys;
    };
    // The keys that open the output in all cases; with() copies them and appends the part that
    // varies.
    const std::vector<std::string> head{"id", "staffId", "ownerLogin", "repoName", "repoHtmlUrl"};
    auto with = [&](std::vector<std::string> tail) {
        auto keys = head;
        keys.insert(keys.end(), tail.begin(), tail.end());
        return keys;
    };
    const Case cases[] = {
        {"room mode", 4, "Kiểm tra giữa kỳ", std::nullopt,
         with({"examRoomId", "examRoomName", "publishMode", "createdAt", "updatedAt"})},
        {"student mode", 4, "Kiểm tra giữa kỳ", 9,
         with({"examRoomId", "examRoomName", "submissionId", "publishMode", "createdAt",
               "updatedAt"})},
        {"no name", 4, "", 9,
         with({"examRoomId", "submissionId", "publishMode", "createdAt", "updatedAt"})},
        {"name without id", std::nullopt, "Phòng A", std::nullopt,
         with({"examRoomName", "publishMode", "createdAt", "updatedAt"})},
    };
    // The room name has its own key right after the place of examRoomId and is left out when
    // empty, independently of the id. The last case shows it standing alone. No case sets the
    // student label, so studentLabel is expected nowhere.
    for (const auto& c : cases) {
        StaffGitHubRepo repo;
        repo.exam_room_id = c.room;
        repo.exam_room_name = c.room_name;
        repo.submission_id = c.submission;
        repo.publish_mode = "room";
        // This is not the db::to_json call used above: examRoomName has no column in the table
        // description, so a walk over the columns would not produce it.
        auto o = to_json(repo);
        EXPECT_EQ(keys_of(o), c.keys) << c.name;
        // at() throws on a missing key, so the value is read only in the cases that expect one.
        if (!c.room_name.empty()) {
            EXPECT_EQ(o.at("examRoomName"), boost::json::value(c.room_name)) << c.name;
        }
    }
}

}  // namespace
}  // namespace tavrin::models
